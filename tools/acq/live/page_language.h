// Which of the page's languages a browser asks for, from its Accept-Language.
#pragma once

#include <string_view>

namespace acq {

// "fr" or "en": the one the browser prefers (highest q, then first), English
// when it names neither.
//   PageLanguage("fr-FR,fr;q=0.9,en;q=0.8") -> "fr"
//   PageLanguage("en-US,fr;q=0.5")          -> "en"
//   PageLanguage("de-DE,fr;q=0.7,en;q=0.3") -> "fr"
//   PageLanguage("fr;q=0,en")               -> "en"
//   PageLanguage("")                        -> "en"
const char* PageLanguage(std::string_view acceptLanguage);

}  // namespace acq
