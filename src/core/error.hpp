// The one error type of the computation side and a small value-or-error holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace wrf {

// Each enumerator needs a case in both err_kind_name and prefix in error.cpp; a kind added here
// but not there shows as "Unknown" with an empty prefix.
enum class ErrKind : std::uint8_t {
    NetCdf,
    VarNotFound,
    AttrNotFound,
    AttrType,
    DimMismatch,
    UnknownVar,
    UnitConversion,
    InvalidParam,
    Compute,
};

struct WrfError {
    ErrKind kind;
    std::string msg;

    // "NetCDF error: ..." and friends: what Python shows.
    std::string display() const;
    // "NetCdf(...)": the variant name with its message.
    std::string debug() const;

    // One factory per kind; each takes the message by value and moves it into the error, so a
    // temporary string is not copied again.
    static WrfError netcdf(std::string m) { return {ErrKind::NetCdf, std::move(m)}; }
    static WrfError var_not_found(std::string m) { return {ErrKind::VarNotFound, std::move(m)}; }
    static WrfError attr_not_found(std::string m) { return {ErrKind::AttrNotFound, std::move(m)}; }
    static WrfError attr_type(std::string m) { return {ErrKind::AttrType, std::move(m)}; }
    static WrfError dim_mismatch(std::string m) { return {ErrKind::DimMismatch, std::move(m)}; }
    static WrfError unknown_var(std::string m) { return {ErrKind::UnknownVar, std::move(m)}; }
    static WrfError unit_conversion(std::string m) { return {ErrKind::UnitConversion, std::move(m)}; }
    static WrfError invalid_param(std::string m) { return {ErrKind::InvalidParam, std::move(m)}; }
    static WrfError compute(std::string m) { return {ErrKind::Compute, std::move(m)}; }
};

const char* err_kind_name(ErrKind k);

// Value or WrfError. Deliberately small: ok(), value(), error(), * and ->.
template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function returning Result<T> can return a plain T or a
    // WrfError. Index 0 holds the value and index 1 the error.
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(WrfError e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Calling value() on an error, or error() on a value, makes std::get throw
    // std::bad_variant_access, so check ok() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // The rvalue overloads move out of the variant; after std::move(r).value() the Result still
    // reports ok() but holds a moved-from value.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const WrfError& error() const& { return std::get<1>(v_); }
    WrfError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, WrfError> v_;
};

// Success-or-error for operations without a value.
class [[nodiscard]] Status {
public:
    // A default-constructed Status is success; only a WrfError makes it a failure.
    Status() = default;
    Status(WrfError e) : e_(std::move(e)) {}
    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Precondition: ok() is false, since this dereferences the optional.
    const WrfError& error() const& { return *e_; }
    WrfError&& error() && { return std::move(*e_); }

private:
    std::optional<WrfError> e_;
};

}  // namespace wrf

// The two levels make __LINE__ expand to its number before the tokens are pasted.
#define WRF_CONCAT_INNER(a, b) a##b
#define WRF_CONCAT(a, b) WRF_CONCAT_INNER(a, b)

// WRF_TRY(auto x, expr): evaluate a Result, return its error, else bind the value.
#define WRF_TRY(decl, expr) WRF_TRY_IMPL(decl, expr, WRF_CONCAT(wrf_try_r_, __LINE__))
// The temporary is named wrf_try_r_ followed by the line number, so two WRF_TRY uses in one scope
// must sit on different lines. The declaration is left outside any block, so the bound name stays
// in scope after the macro. The enclosing function must return a type that can be built from
// WrfError.
#define WRF_TRY_IMPL(decl, expr, tmp)            \
    auto tmp = (expr);                           \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()

// WRF_CHECK(expr): evaluate a Status, return its error.
#define WRF_CHECK(expr)                                             \
    do {                                                            \
        auto wrf_check_s = (expr);                                  \
        if (!wrf_check_s.ok()) return std::move(wrf_check_s).error(); \
    } while (0)
