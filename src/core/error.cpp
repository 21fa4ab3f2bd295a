/*
 * Turns an ErrKind into two texts: its enumerator name, used by WrfError::debug, and a
 * reader-facing prefix, used by WrfError::display. Each function has one switch that covers all
 * nine kinds. A value that names no enumerator falls past the switch, to "Unknown" or to an empty
 * prefix.
 */
#include "core/error.hpp"

namespace wrf {

const char* err_kind_name(ErrKind k) {
    switch (k) {
        case ErrKind::NetCdf: return "NetCdf";
        case ErrKind::VarNotFound: return "VarNotFound";
        case ErrKind::AttrNotFound: return "AttrNotFound";
        case ErrKind::AttrType: return "AttrType";
        case ErrKind::DimMismatch: return "DimMismatch";
        case ErrKind::UnknownVar: return "UnknownVar";
        case ErrKind::UnitConversion: return "UnitConversion";
        case ErrKind::InvalidParam: return "InvalidParam";
        case ErrKind::Compute: return "Compute";
    }
    // Reached only for a value cast into ErrKind that matches no enumerator, since every named
    // kind returns inside the switch.
    return "Unknown";
}

static const char* prefix(ErrKind k) {
    switch (k) {
        case ErrKind::NetCdf: return "NetCDF error: ";
        case ErrKind::VarNotFound: return "variable not found in WRF file: ";
        case ErrKind::AttrNotFound: return "global attribute not found: ";
        case ErrKind::AttrType: return "unexpected attribute type: ";
        case ErrKind::DimMismatch: return "dimension mismatch: ";
        case ErrKind::UnknownVar: return "unknown variable: ";
        case ErrKind::UnitConversion: return "unit conversion error: ";
        case ErrKind::InvalidParam: return "invalid parameter: ";
        case ErrKind::Compute: return "computation error: ";
    }
    return "";
}

// Example: kind VarNotFound with msg "T2" gives "variable not found in WRF file: T2".
std::string WrfError::display() const { return prefix(kind) + msg; }

// The same error gives "VarNotFound(T2)".
std::string WrfError::debug() const { return std::string(err_kind_name(kind)) + "(" + msg + ")"; }

}  // namespace wrf
