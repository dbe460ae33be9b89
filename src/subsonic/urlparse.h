// A small URL parser with the leniency users expect from a typed server
// address, and the query-string helpers shared by signing and redaction.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "subsonic/client.h"

namespace bl::subsonic {

struct ParsedURL {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string userinfo;  // without "@"
  bool has_userinfo = false;
  std::string host;       // host name and optional ":port"
  std::string path;       // as written (escaped form)
  std::string raw_query;  // after "?", without it
  bool force_query = false;
  std::string fragment;  // after "#", without it
  bool has_fragment = false;

  // Renders the URL back to text; path bytes that may not appear in a URL
  // are percent-escaped.
  std::string String() const;
};

// Parses rawurl. Errors read: parse "<url>": <reason>.
bl::Result<ParsedURL> ParseURL(std::string_view rawurl);

// Splits a raw query into its parameters, unescaping names and values;
// pairs that do not unescape are dropped.
Params ParseQuery(std::string_view raw);

// Undoes QueryEscape; false when s holds a malformed escape.
bool QueryUnescape(std::string_view s, std::string* out);

}  // namespace bl::subsonic
