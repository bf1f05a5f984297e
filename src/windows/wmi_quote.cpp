/*
 * Escapes values for wmic and net command lines; shell_word single-quotes anything not wholly safe
 * by way of shell_squote_inner.
 */
#include "windows/wmi_quote.h"

#include <cctype>

std::string shell_word(const std::string& s) {
  // Starting false on empty input makes the empty text come out as ''.
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (!(std::isalnum(c) ||
          std::string("_@%+=:,./-").find(static_cast<char>(c)) != std::string::npos)) {
      plain = false;
      break;
    }
  }
  if (plain) return s;
  return "'" + shell_squote_inner(s) + "'";
}

std::string shell_dquote_inner(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string shell_squote_inner(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Closes the quote, adds an escaped quote, then reopens it: it's becomes it'\''s.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

std::string wql_literal_inner(const std::string& s, char quote) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  return out;
}
