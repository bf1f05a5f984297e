// The first stage of a WMI command line, read as the shell reads it: every
// command line the Windows collector builds splits into the words bash
// passes (checked against bash itself), and anything the shell would expand
// or treat otherwise is left to the shell.
#include "platform/wmi/wmi_route.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/temp_store.h"
#include "windows/windows_zadirozarev.h"

using kest::wmi::first_stage;
using kest::wmi::FirstStage;
using kest::wmi::Routed;
using kest::wmi::routed_kind;

namespace {

// The words bash passes to the first command of `command`, which must be
// kest-wmic or net (a function here that writes its arguments to fd 3).
std::vector<std::string> bash_words(const std::string& command) {
  kest::test::TempDir dir;
  const std::string out = dir.path() + "/words";
  const std::string script =
      "kest-wmic() { printf '%s\\0' \"$@\" >&3; }\n"
      "net() { printf 'net\\0' >&3; printf '%s\\0' \"$@\" >&3; }\n" +
      command + "\n";
  kest::test::run_program(
      {"/bin/bash", "-c", "exec 3>" + out + "; printf 'kest-wmic\\0' >&3; " + "eval \"$0\"",
       script},
      {}, "", std::chrono::seconds(10));
  std::string text = kest::test::read_file(out);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The net function wrote its own name after the kest-wmic marker.
  if (words.size() >= 2 && words[1] == "net") words.erase(words.begin());
  return words;
}

TEST(WmiRoute, EveryCollectorCommandSplitsAsBashSplitsIt) {
  const std::string head = "kest-wmic -U 'CORP/ad min%' //'10.0.0.5' ";
  std::vector<std::string> lines;
  for (const char* tail :
       {wmi_query::kCpuLoad, wmi_query::kTotalMemory, wmi_query::kAvailableMemory,
        wmi_query::kFixedDisk, wmi_query::kDiskCounter, wmi_query::kSensor,
        wmi_query::kDiskUsedSpace, wmi_query::kRemovableDrive, wmi_query::kRemovableSpace,
        wmi_query::kMacAddress, wmi_query::kNetFirstSample, wmi_query::kNetSecondSample,
        wmi_query::kPartition, wmi_query::kThermalZone, wmi_query::kProcessorId,
        wmi_query::kLogicalDisk, wmi_query::kProcessCpu})
    lines.push_back(head + tail);
  // Watched names as an operator may type them, quotes and all.
  for (const std::string name : {"notepad", "it's \"x\" $(id) `id` 100%", "a\\b;c|d"}) {
    lines.push_back(head + WindowsZadirozarev::health_check_query("1234", name));
    lines.push_back(head + WindowsZadirozarev::id_search_query(name));
    lines.push_back(WindowsZadirozarev::service_status_command(name) + " -I '10.0.0.5' -U 'C/u'");
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::optional<FirstStage> stage = first_stage(line);
    ASSERT_TRUE(stage.has_value());
    EXPECT_EQ(stage->words, bash_words(line));
    EXPECT_NE(routed_kind(*stage), Routed::kNone);
  }
}

TEST(WmiRoute, CutsAtThePipeAndLeavesTheRestToTheShell) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
    const char* rest;
  } cases[] = {
      {"kest-wmic //h 'q' | awk 'NR > 1'", {"kest-wmic", "//h", "q"}, " awk 'NR > 1'"},
      {"kest-wmic //h \"a|b\"|awk -F'|' '{print $1}'",
       {"kest-wmic", "//h", "a|b"},
       "awk -F'|' '{print $1}'"},
      {"kest-wmic //h q", {"kest-wmic", "//h", "q"}, ""},
      {"kest-wmic --namespace=root/cimv2 a#b", {"kest-wmic", "--namespace=root/cimv2", "a#b"}, ""},
  };
  for (const Case& c : cases) {
    const std::optional<FirstStage> stage = first_stage(c.line);
    ASSERT_TRUE(stage.has_value()) << c.line;
    EXPECT_EQ(stage->words, c.words) << c.line;
    EXPECT_EQ(stage->rest, c.rest) << c.line;
  }
}

TEST(WmiRoute, WhatTheShellWouldExpandIsNotRouted) {
  for (const char* line :
       {"kest-wmic //h $(id)", "kest-wmic //h \"$HOME\"", "kest-wmic //h `id`", "kest-wmic //h; id",
        "kest-wmic //h && id", "kest-wmic //h || id", "kest-wmic //h > /tmp/x", "kest-wmic //h *",
        "kest-wmic //h ~/x", "PASSWD=x kest-wmic //h q", "kest-wmic //h 'q", "kest-wmic //h \"q",
        "kest-wmic //h q\nid", "kest-wmic //h # q", "", "   ", "| awk 1", "kest-wmic //h (q)"})
    EXPECT_FALSE(first_stage(line).has_value()) << line;
  // Other programs, and a bare client, are the shell's.
  for (const char* line :
       {"wmic //h q", "kest-wmic", "net rpc service stop X -I h -U u", "net rpc service status"})
    EXPECT_EQ(routed_kind(*first_stage(line)), Routed::kNone) << line;
}

}  // namespace
