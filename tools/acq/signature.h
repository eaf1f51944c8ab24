// The signature texts of the library's function directory, read into a
// result type, a name and argument types, and a call built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace acq {

enum class ValueType { Integer, Real, Text };

// A text reads "PURE PASCAL", a blank, the result type, a blank, the name and
// the argument types in parentheses, separated by commas. Types are "int" or
// "INT" (16-bit integer), "double" or "DOUBLE" (64-bit real) and "asciiz"
// (pointer to a zero-terminated text); the name keeps its case.
//   "PURE PASCAL int EA(int)"            -> Integer EA(Integer)
//   "PURE PASCAL double SAD(int,double)" -> Real SAD(Integer, Real)
//   "PURE PASCAL asciiz Detail()"        -> Text Detail()
//   "PURE PASCAL DOUBLE RSAD(INT)"       -> Real RSAD(Integer)
//   "PASCAL int EA(int)"                 -> error: does not start with "PURE PASCAL "
//   "PURE PASCAL long EA(int)"           -> error: unknown result type "long"
struct Signature {
    ValueType result = ValueType::Integer;
    std::string name;
    std::vector<ValueType> arguments;
};

// The signature in text, or nothing with the reason in *why.
std::optional<Signature> ParseSignature(std::string_view text, std::string* why);

// The signature written back in the directory's own words, types in lower
// case: "double SAD(int,double)".
std::string DescribeSignature(const Signature& signature);

// What one call returns, in the form its signature announced.
struct Value {
    ValueType type = ValueType::Integer;
    int16_t integer = 0;
    double real = 0.0;
    const char* text = nullptr;

    // Integer and real results as a number; texts give 0.
    double Number() const { return type == ValueType::Integer ? integer : real; }
};

// Calls entry as the signature describes it (up to two integer or real
// arguments; each of arguments is converted to its declared type, integers
// rounded). Returns nothing when the signature has a form that no call here
// can make (text arguments, more than two arguments) or the argument count
// differs.
std::optional<Value> CallEntry(void* entry, const Signature& signature, std::span<const double> arguments);

// True when CallEntry can call a function of this signature.
bool CanCall(const Signature& signature);

}  // namespace acq
