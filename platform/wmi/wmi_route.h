// Reading the first stage of a WMI command line, so that a Windows job's
// `kest-wmic ... | awk ...` and `net rpc service ...` calls can be served by
// its resident session instead of a new client process per call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::wmi {

// A command line cut at its first pipe: the words of the first command as
// the shell would pass them, and the rest of the pipeline after the '|'
// (empty when there is no pipe).
struct FirstStage {
  std::vector<std::string> words;
  std::string rest;
};

// The first stage of `command` when the shell would run it as one plain
// command with literal words: words made of plain characters, '...' and
// "..." quotes (in double quotes a backslash escapes $ ` " \ and a line
// break) and backslash escapes, up to an unquoted '|' (not "||"). Nullopt
// for anything the shell would expand or treat otherwise there: $ and `
// (also in double quotes), unquoted ; & < > ( ) { } # * ? [ ] ~ and line
// breaks, an assignment before the command, an unterminated quote, or no
// word at all. Such a line is run by the shell as it stands.
std::optional<FirstStage> first_stage(std::string_view command);

// What a first stage asks of a session.
enum class Routed { kNone, kWmiQuery, kService };
// kWmiQuery: `kest-wmic ARGS...` (the words after the program go to the
// session as they are); kService: `net rpc service status|start NAME ...`.
Routed routed_kind(const FirstStage& stage);

}  // namespace kest::wmi
