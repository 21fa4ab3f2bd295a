// The per-time field store of one open file: derived fields of the time being worked on,
// shared by reference between the rows that need them, within a memory budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wrf {

// A stored field: immutable and shared by reference.
using Field = std::shared_ptr<const std::vector<double>>;

// The one place keys are built. A key names what the field is, the time it belongs to and,
// for option-shaped fields, the options that shape it: "name_t" or "name_part_part...".
struct FieldKey {
    std::string text;

    // A field of one time: "pressure_0".
    static FieldKey at_time(std::string_view name, std::size_t t);
    // A field shaped by options, of the time the store holds: "cape_stack_sb_none_none".
    static FieldKey with_options(std::string_view name, std::initializer_list<std::string_view> parts);
    bool operator==(const FieldKey&) const = default;
};

// Fields of one time at a time. Moving to another time empties it; beyond its budget the
// least recently used fields are let go (a field still held by a caller lives on with the
// caller). A field larger than the whole budget is handed back without being kept.
class FieldStore {
public:
    // Budget in bytes; the default keeps what one time of a large grid's rows share.
    static constexpr std::size_t kDefaultBudget = std::size_t{1} << 30;

    // Empties the store when t is not the time it holds.
    void prepare_for_time(std::size_t t);
    std::optional<std::size_t> time() const;

    Field find(const std::string& key);
    Field put(const std::string& key, std::vector<double> values);
    // Lets every field go (fields held by callers live on with them).
    void clear();
    // Lets this one field go; true when the store held it.
    bool forget(const Field& field);

    void set_budget(std::size_t bytes);
    std::size_t budget() const;
    // Bytes of the fields kept now.
    std::size_t bytes() const;
    std::size_t count() const;
    // Fields let go to stay within the budget, since the store was made.
    std::uint64_t evictions() const;

private:
    struct Entry {
        Field field;
        std::size_t bytes;
        std::list<std::string>::iterator age;
    };
    void evict_to(std::size_t limit);  // with mu_ held

    mutable std::mutex mu_;
    std::optional<std::size_t> time_;
    std::unordered_map<std::string, Entry> map_;
    std::list<std::string> lru_;  // most recently used first
    std::size_t bytes_ = 0;
    std::size_t budget_ = kDefaultBudget;
    std::uint64_t evictions_ = 0;
};

}  // namespace wrf
