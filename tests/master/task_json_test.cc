// The protocol's messages printed as protobuf's JSON mapping printed them: the
// expected strings were produced by the full protobuf runtime's
// MessageToJsonString (always_print_primitive_fields for the task logs).
#include "master/task_json.h"

#include "gtest/gtest.h"

namespace omra::master {
namespace {

using kivoagentmaster::PluginTask;
using kivoagentmaster::ProcessTask;

// Quotes, backslash, the short escapes, other controls, DEL, HTML brackets, and
// characters above ASCII: some kept as UTF-8 (e-acute, an emoji), some escaped
// (line and paragraph separators, soft hyphen, byte-order mark, U+0600, U+200B).
const std::string kTricky =
    "q\"b\\s/ n\n t\t r\r b\b f\f \x01 \x1f \x7f <a>&='\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 "
    "\xc2\xad \xef\xbb\xbf \xf0\x9f\x98\x80 \xd8\x80 \xe2\x80\x8b";
const std::string kTrickyJson =
    R"("q\"b\\s/ n\n t\t r\r b\b f\f \u0001 \u001f \u007f \u003ca\u003e&=')"
    "\xc3\xa9"
    R"( \u2028 \u2029 \u00ad \ufeff )"
    "\xf0\x9f\x98\x80"
    R"( \u0600 \u200b")";

ProcessTask Process(std::uint64_t id, const std::string& name) {
  ProcessTask t;
  t.set_id(id);
  t.set_name(name);
  return t;
}

void AddCondition(ProcessTask& t, kivoagentmaster::ProcessTaskMode mode, const std::string& keyword,
                  const std::string& logic) {
  kivoagentmaster::ProcessCondition* c = t.add_conditions();
  c->set_mode(mode);
  c->set_keyword(keyword);
  c->set_logic(logic);
}

TEST(TaskJson, ProcessTasksPrintEveryFieldAsTheJsonMappingDid) {
  ProcessTask full = Process(1, "web");
  AddCondition(full, kivoagentmaster::MatchArgv, "nginx", "and");
  AddCondition(full, kivoagentmaster::MatchName, "sshd", "");
  full.add_conditions();
  ProcessTask odd = Process(18446744073709551615ULL, kTricky);
  AddCondition(odd, static_cast<kivoagentmaster::ProcessTaskMode>(7), kTricky, "");

  struct Case {
    const char* name;
    ProcessTask task;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"empty", ProcessTask(), R"({"ID":"0","Name":"","Conditions":[]})"},
      {"every mode", full,
       R"({"ID":"1","Name":"web","Conditions":[{"Mode":"MatchArgv","Keyword":"nginx","Logic":"and"},)"
       R"({"Mode":"MatchName","Keyword":"sshd","Logic":""},{"Mode":"MatchName","Keyword":"","Logic":""}]})"},
      {"largest ID, unnamed mode, escapes", odd,
       R"({"ID":"18446744073709551615","Name":)" + kTrickyJson +
           R"(,"Conditions":[{"Mode":7,"Keyword":)" + kTrickyJson + R"(,"Logic":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(c.task), c.json);
  }
}

TEST(TaskJson, PluginTasksPrintEveryFieldAsTheJsonMappingDid) {
  PluginTask full;
  full.set_id(9);
  full.set_name("a.sh,b.sh");
  full.set_metricuuid("disk.check");
  full.set_timeout(-5);
  full.set_interval(9223372036854775807LL);
  full.set_md5("aa,bb");
  full.set_downloadurl("http://127.0.0.1:1/p/?a=<b>&c");
  full.set_type(kivoagentmaster::Gray);
  PluginTask extremes;
  extremes.set_timeout(-9223372036854775807LL - 1);
  extremes.set_type(static_cast<kivoagentmaster::PluginType>(-3));

  struct Case {
    const char* name;
    PluginTask task;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"empty", PluginTask(),
       R"({"ID":"0","Name":"","MetricUuid":"","Timeout":"0","Interval":"0","MD5":"","DownloadURL":"",)"
       R"("Type":"Prod"})"},
      {"every field", full,
       R"({"ID":"9","Name":"a.sh,b.sh","MetricUuid":"disk.check","Timeout":"-5",)"
       R"("Interval":"9223372036854775807","MD5":"aa,bb",)"
       R"("DownloadURL":"http://127.0.0.1:1/p/?a=\u003cb\u003e&c","Type":"Gray"})"},
      {"smallest timeout, unnamed type", extremes,
       R"({"ID":"0","Name":"","MetricUuid":"","Timeout":"-9223372036854775808","Interval":"0",)"
       R"("MD5":"","DownloadURL":"","Type":-3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(c.task), c.json);
  }
}

TEST(TaskJson, ListsAreArraysOfTheTasks) {
  google::protobuf::RepeatedPtrField<ProcessTask> tasks;
  EXPECT_EQ(ToJsonArray(tasks), "[]");
  *tasks.Add() = Process(1, "a");
  *tasks.Add() = Process(2, "b");
  EXPECT_EQ(ToJsonArray(tasks),
            R"([{"ID":"1","Name":"a","Conditions":[]},{"ID":"2","Name":"b","Conditions":[]}])");
}

TEST(TaskJson, WithoutDefaultsOnlyFieldsThatAreSetArePrinted) {
  const auto print = [](std::int64_t timestamp, int type, std::string_view type_name) {
    return JsonObjectWriter(false)
        .String("SessionID", "")
        .String("IP", "10.0.0.9")
        .Int64("Timestamp", timestamp)
        .Uint64("ID", 0)
        .Enum("Type", type, type_name)
        .Objects("Conditions", google::protobuf::RepeatedPtrField<ProcessTask>(),
                 [](const ProcessTask& t) { return ToJson(t); })
        .Finish();
  };
  EXPECT_EQ(print(0, 0, "HostAgent"), R"({"IP":"10.0.0.9"})");
  EXPECT_EQ(print(-1, 1, "HostAgentController"),
            R"({"IP":"10.0.0.9","Timestamp":"-1","Type":"HostAgentController"})");
  EXPECT_EQ(print(1700000000123, 5, ""),
            R"({"IP":"10.0.0.9","Timestamp":"1700000000123","Type":5})");
  EXPECT_EQ(JsonObjectWriter(false).String("Token", "").Finish(), "{}");
}

TEST(TaskJson, StringsAreEscapedWhereTheJsonMappingEscapedThem) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Each escaped range of Unicode at its edges, with the neighbours kept as they are.
  const std::vector<Case> cases = {
      {kTricky, kTrickyJson},
      {std::string("nul \0 end", 9), R"("nul \u0000 end")"},
      {"\xc2\x80|\xc2\x9f|\xc2\xa0", "\"\\u0080|\\u009f|\xc2\xa0\""},
      {"\xc2\xac|\xc2\xad|\xc2\xae", "\"\xc2\xac|\\u00ad|\xc2\xae\""},
      {"\xd8\x83|\xd8\x84|\xdb\x9d|\xdc\x8f", "\"\\u0603|\xd8\x84|\\u06dd|\\u070f\""},
      {"\xe1\x9e\xb4|\xe1\x9e\xb5|\xe1\x9e\xb6", "\"\\u17b4|\\u17b5|\xe1\x9e\xb6\""},
      {"\xe2\x80\x8a|\xe2\x80\x8f|\xe2\x80\x90", "\"\xe2\x80\x8a|\\u200f|\xe2\x80\x90\""},
      {"\xe2\x80\xa7|\xe2\x80\xae|\xe2\x80\xaf", "\"\xe2\x80\xa7|\\u202e|\xe2\x80\xaf\""},
      {"\xe2\x81\xa0|\xe2\x81\xa4|\xe2\x81\xa5|\xe2\x81\xaa|\xe2\x81\xaf|\xe2\x81\xb0",
       "\"\\u2060|\\u2064|\xe2\x81\xa5|\\u206a|\\u206f|\xe2\x81\xb0\""},
      {"\xef\xbf\xb8|\xef\xbf\xb9|\xef\xbf\xbb|\xef\xbf\xbc",
       "\"\xef\xbf\xb8|\\ufff9|\\ufffb|\xef\xbf\xbc\""},
      {"\xf0\x9d\x85\xb2|\xf0\x9d\x85\xb3|\xf0\x9d\x85\xba|\xf0\x9d\x85\xbb",
       "\"\xf0\x9d\x85\xb2|\\ud834\\udd73|\\ud834\\udd7a|\xf0\x9d\x85\xbb\""},
      {"\xf3\xa0\x80\x80|\xf3\xa0\x80\x81|\xf3\xa0\x80\x9f|\xf3\xa0\x80\xa0|\xf3\xa0\x81\xbf|"
       "\xf3\xa0\x82\x80",
       "\"\xf3\xa0\x80\x80|\\udb40\\udc01|\xf3\xa0\x80\x9f|\\udb40\\udc20|\\udb40\\udc7f|"
       "\xf3\xa0\x82\x80\""},
      // Bytes that are not UTF-8 (a stray byte, a cut sequence, an encoded
      // surrogate, a code point beyond Unicode) are left out.
      {"a\xff"
       "b",
       R"("ab")"},
      {"a\xc3", R"("a")"},
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\xc3\xa9\""},
      {"\xed\xa0\x80|\xf4\x90\x80\x80", R"("|")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace omra::master
