// Quoting of values that are spliced into `wmic` / `net` command lines.
// Every value that comes from the store or from a device goes through one of
// these, so that it stays one shell word (or inside its quoted WQL literal)
// and cannot change the command.
#pragma once

#include <string>

// A shell word: `s` itself when it holds only characters that are never
// special to the shell ([A-Za-z0-9_@%+=:,./-]), else `s` in single quotes with
// every ' written as '\''. The empty text gives ''.
std::string shell_word(const std::string& s);

// The inside of a shell double-quoted string: \ $ ` " get a backslash.
std::string shell_dquote_inner(const std::string& s);

// The inside of a shell single-quoted string: every ' becomes '\''.
std::string shell_squote_inner(const std::string& s);

// The inside of a WQL string literal delimited by `quote` (' or "): the
// delimiter and the backslash get a backslash.
std::string wql_literal_inner(const std::string& s, char quote);
