// Accept-Language read as far as the page's two languages need.
#include "page_language.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace acq {

namespace {

// Picks the page's language in one pass over the header. PageLanguage cuts it at the commas, then
// each entry at its first semicolon, and keeps the heaviest match so far; Names tests the trimmed
// tag and Weight reads what follows the semicolon. The views all point into the caller's text, and
// the result is a string literal that nobody frees.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
    return text;
}

// "fr-CA" names French; "fry" does not
bool Names(std::string_view tag, std::string_view language) {
    // Keeps tag[i] below within range. Only the tag is lowered, so language must come in lower
    // case.
    if (tag.size() < language.size()) return false;
    for (std::size_t i = 0; i < language.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tag[i])) != language[i]) return false;
    }
    return tag.size() == language.size() || tag[language.size()] == '-';
}

// the weight of one entry, 1 when it gives none
double Weight(std::string_view parameters) {
    std::size_t q = parameters.find("q=");
    if (q == std::string_view::npos) return 1.0;
    // strtod needs a terminated string, which a view into the header is not, hence the copy.
    std::string number(Trimmed(parameters.substr(q + 2)));
    char* end = nullptr;
    double weight = std::strtod(number.c_str(), &end);
    // A q without a number weighs 0, which never beats the starting weight in PageLanguage.
    return end == number.c_str() ? 0.0 : weight;
}

}  // namespace

const char* PageLanguage(std::string_view acceptLanguage) {
    const char* best = "en";
    double bestWeight = 0.0;
    while (!acceptLanguage.empty()) {
        std::size_t comma = acceptLanguage.find(',');
        std::string_view entry = acceptLanguage.substr(0, comma);
        acceptLanguage = comma == std::string_view::npos ? std::string_view{} : acceptLanguage.substr(comma + 1);
        std::size_t semicolon = entry.find(';');
        std::string_view tag = Trimmed(entry.substr(0, semicolon));
        double weight = semicolon == std::string_view::npos ? 1.0 : Weight(entry.substr(semicolon + 1));
        for (const char* language : {"fr", "en"}) {
            // Strictly greater, so a tie keeps the earlier entry and q=0 never wins:
            // "en;q=0.8,fr;q=0.8" gives "en".
            if (Names(tag, language) && weight > bestWeight) {
                best = language;
                bestWeight = weight;
            }
        }
    }
    return best;
}

}  // namespace acq
