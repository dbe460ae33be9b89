// Reading and writing the configuration file's JSON. The reader is a small
// strict scanner of its own: it must tell a whole decimal integer from 2e2,
// find duplicate and case-folded keys in input order and report syntax
// errors with stable texts, none of which a general-purpose DOM offers.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace bl::config {

// Decodes one JSON object into *out, which should start empty. Keys match a
// field exactly, else without regard to letter case; unknown keys are
// skipped; null leaves a field as it is (Mouse becomes absent). Returns the
// syntax or type error, with no prefix. A syntax error anywhere wins over a
// type error; of several type errors the first is reported.
bl::Error Unmarshal(std::string_view data, Config* out);

// text as a JSON string literal: standard escapes, "<", ">" and "&" as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, other control characters
// as \u00XX, every invalid UTF-8 byte as \ufffd.
std::string QuoteJSON(std::string_view text);

}  // namespace bl::config
