// Signature texts and calls built from them.
#include "signature.h"

#include <cmath>

#include "acqdrv.h"

namespace acq {

namespace {

// The blank at the end belongs to the prefix, so once it is removed the text starts at the result
// type.
constexpr std::string_view CONVENTION = "PURE PASCAL ";

// Only these exact spellings count: "Int" or "ASCIIZ" gives none, which ParseSignature reports as
// an unknown type.
std::optional<ValueType> TypeNamed(std::string_view word) {
    if (word == "int" || word == "INT") return ValueType::Integer;
    if (word == "double" || word == "DOUBLE") return ValueType::Real;
    if (word == "asciiz") return ValueType::Text;
    return std::nullopt;
}

// Spelled out as ASCII ranges so that the answer does not depend on the locale, as isalnum's
// would.
bool IsNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The argument types deduced here become the parameter types of the function called, so an int16_t
// and a double must arrive as exactly that. Nothing checks entry against them: a wrong signature
// is undefined behaviour.
template <typename R, typename... A>
R CallAs(void* entry, A... arguments) {
    using Function = R(ACQDRV_CALL*)(A...);
    return reinterpret_cast<Function>(entry)(arguments...);
}

// Fills only the field that result names; the others keep their defaults. A text result is the
// pointer as the library returned it, not a copy.
template <typename... A>
Value CallReturning(ValueType result, void* entry, A... arguments) {
    Value value;
    value.type = result;
    switch (result) {
        case ValueType::Integer: value.integer = CallAs<int16_t>(entry, arguments...); break;
        case ValueType::Real: value.real = CallAs<double>(entry, arguments...); break;
        case ValueType::Text: value.text = CallAs<const char*>(entry, arguments...); break;
    }
    return value;
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int16_t ToInteger(double number) { return static_cast<int16_t>(std::lround(number)); }

// Converts the first remaining argument to its declared type and goes on
// with the rest, so that every combination of integer and real arguments
// gets its own properly typed call.
template <typename... Done>
std::optional<Value> CallWith(void* entry, const Signature& s, std::span<const double> rest, Done... done) {
    // The count of arguments already converted is also the index of the next one, which is always
    // rest[0]. For double SAD(int,double) with {2.6, 1.5}, the rounds add int16_t 3, then double
    // 1.5, and at index 2 the call is made.
    std::size_t index = sizeof...(Done);
    if (index == s.arguments.size()) return CallReturning(s.result, entry, done...);
    // Decided at compile time, this ends the template recursion, which would otherwise instantiate
    // ever longer argument lists. A higher limit has to be raised in CanCall too.
    if constexpr (sizeof...(Done) < 2) {
        switch (s.arguments[index]) {
            case ValueType::Integer: return CallWith(entry, s, rest.subspan(1), done..., ToInteger(rest[0]));
            case ValueType::Real: return CallWith(entry, s, rest.subspan(1), done..., rest[0]);
            case ValueType::Text: return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// Eats the text from the left: convention, result type up to the first blank, name up to the first
// '(', then the argument words. No blanks are trimmed, so "(int, double)" fails on the type "
// double".
std::optional<Signature> ParseSignature(std::string_view text, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<Signature> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    if (text.substr(0, CONVENTION.size()) != CONVENTION) return fail("does not start with \"PURE PASCAL \"");
    text.remove_prefix(CONVENTION.size());

    Signature signature;
    std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return fail("no blank after the result type");
    std::string_view resultWord = text.substr(0, blank);
    auto result = TypeNamed(resultWord);
    if (!result) return fail("unknown result type \"" + std::string(resultWord) + "\"");
    signature.result = *result;
    text.remove_prefix(blank + 1);

    std::size_t open = text.find('(');
    if (open == std::string_view::npos) return fail("no argument list");
    signature.name = std::string(text.substr(0, open));
    if (signature.name.empty()) return fail("no function name");
    for (char c : signature.name) {
        if (!IsNameCharacter(c)) return fail("bad character in the name \"" + signature.name + "\"");
    }
    text.remove_prefix(open + 1);
    if (text.empty() || text.back() != ')') return fail("the argument list does not end with ')'");
    text.remove_suffix(1);

    // An empty list, as in "Detail()", skips the loop and leaves no arguments.
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view word = text.substr(0, comma);
        auto type = TypeNamed(word);
        if (!type) return fail("unknown argument type \"" + std::string(word) + "\"");
        signature.arguments.push_back(*type);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        // Without this test "(int,)" would end the loop and pass as one argument.
        if (text.empty()) return fail("empty argument type after ','");
    }
    return signature;
}

// Types come back in one spelling whatever the directory used: "PURE PASCAL DOUBLE RSAD(INT)"
// parsed and described gives "double RSAD(int)".
std::string DescribeSignature(const Signature& signature) {
    auto word = [](ValueType type) -> const char* {
        switch (type) {
            case ValueType::Integer: return "int";
            case ValueType::Real: return "double";
            case ValueType::Text: return "asciiz";
        }
        return "?";
    };
    std::string out = std::string(word(signature.result)) + " " + signature.name + "(";
    for (std::size_t i = 0; i < signature.arguments.size(); ++i) {
        if (i > 0) out += ",";
        out += word(signature.arguments[i]);
    }
    return out + ")";
}

// Has to accept just the forms that CallWith can build.
bool CanCall(const Signature& signature) {
    if (signature.arguments.size() > 2) return false;
    for (ValueType type : signature.arguments) {
        if (type == ValueType::Text) return false;
    }
    return true;
}

std::optional<Value> CallEntry(void* entry, const Signature& signature, std::span<const double> arguments) {
    // The count must match before CallWith runs, since it reads rest[0] for each declared argument
    // without a check of its own.
    if (entry == nullptr || !CanCall(signature) || arguments.size() != signature.arguments.size()) return std::nullopt;
    return CallWith(entry, signature, arguments);
}

}  // namespace acq
