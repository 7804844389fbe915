// What a "prevData" job sends to the engine, held against a recorded file: for every seed
// of the job fuzz program (tests/fuzz/corpus/job) the settings the handler saw, the project
// id and the completion variables text or the failure text; for a table of templates and
// variable documents the typed value or failure text of the substitution, on the parsed
// variables and on their text alike. The file was
// written by this program (MORVATH_WRITE_GOLDEN=1) and is compared entry by entry, so that
// a rebuilt frame or templating road has to give the same bytes.
//
// The jobs run as in the fuzz program: Redis, the platform API and the job client answered
// in process (tests/fuzz/support/fakes.h). Current local times are masked as "<now>", the
// answer's time stamp as "<ms>".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/model/pre_data.h"
#include "service/flow/flow.h"
#include "service/flow/variable.h"
#include "service/init/mongodb/mongodb.h"
#include "tests/fuzz/support/fakes.h"
#include "tests/fuzz/support/job_world.h"

namespace morvath {
namespace {

// Both paths are relative, so the test has to run from the directory that contains `tests/`.
constexpr const char* kGoldenFile = "tests/flow/testdata/job_golden.txt";
constexpr const char* kCorpus = "tests/fuzz/corpus/job";
// Invalid UTF-8 is replaced by U+FFFD instead of making dump throw, since seeds of a fuzz corpus
// may hold any bytes. Indent -1 keeps the text on one line with newlines escaped, which the
// line-pair format of the golden file depends on.
std::string Dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// `text` with every local date or date-time replaced by "<now>".
std::string MaskNow(const std::string& text) {
  // The time part is optional but taken when present, so a bare date and a full date-time both
  // shrink to one "<now>". Fixed dates in the data would be masked as well, which is why callers
  // apply this just to inputs that use "#$time".
  static const std::regex kNow(R"([0-9]{4}-[0-9]{2}-[0-9]{2}( [0-9]{2}:[0-9]{2}:[0-9]{2})?)");
  return std::regex_replace(text, kNow, "<now>");
}

// Collects everything produced into one map whose keys begin with "job/", "template/" or
// "convert/". Job installs its own platform answers, while Template and Convert work with whatever
// was installed last, so Answers has to be called before them.
class Golden {
 public:
  // Runs one fuzz input (headers %% variables [%% answers]) and records what went out.
  void Job(const std::string& name, std::string_view input) {
    auto parts = fuzz::SplitParts(input, 3);
    zeebe::ActivatedJob job;
    job.Key = 2251799813685249;
    job.Type = "prevData";
    job.BpmnProcessId = "golden";
    job.ElementId = "Task_1";
    job.Retries = 3;
    job.CustomHeaders = std::string(parts[0]);
    if (parts.size() > 1) job.Variables = std::string(parts[1]);
    api_->Reset();
    // A third part that is a JSON object replaces the default answers entirely; the two are not
    // merged. If it does not parse, or is for instance an array, the defaults stay in force.
    Value answers = Value::parse(fuzz::kJobDefaultAnswers);
    if (parts.size() > 2) {
      auto given = json::Parse(parts[2]);
      if (given && given->is_object()) answers = std::move(*given);
    }
    for (const auto& [key, value] : answers.items()) api_->answers[key] = value;

    fuzz::RecordingJobClient client;
    // Frame and handler get the same context, so the 60 seconds cover the whole job and not each
    // of them.
    const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    // This text is what gets recorded when the frame fails before reaching the handler, for
    // example on broken headers; the project entry is then empty.
    std::string settings = "(handler not called)";
    std::string project;
    app::bll::PreData& pre_data = *world_.pre_data;
    // Project and settings are copied before the real handler starts, so they are on record even
    // if HandlePrevData fails.
    flow::Flow(ctx, client, job, api_, [&](const std::string& p, const Value& s) {
      project = p;
      settings = Dump(s);
      return pre_data.HandlePrevData(ctx, p, s);
    });
    static const std::regex kStamp(R"("time":[0-9]+)");
    // Tested on the whole input, headers, variables and answers alike. A seed without "#$time"
    // keeps its dates, so they are still compared byte for byte; the "time" stamp is masked in
    // either case.
    const bool now = input.find("#$time") != std::string_view::npos;
    auto put = [&](const std::string& what, const std::string& text) {
      std::string masked = std::regex_replace(text, kStamp, R"("time":<ms>)");
      // Entries of one job and kind share a key, so a second completion would overwrite the first.
      // The "commands" entry below reveals that: it would read "2 completed, 0 failed".
      entries_["job/" + name + "/" + what] = now ? MaskNow(masked) : masked;
    };
    put("settings", settings);
    put("project", project);
    for (const auto& c : client.completed) put("complete", c.variables);
    // The retries belong to the recording too: with the 3 set above, a frame that lowers them by
    // one gives "... retries 2".
    for (const auto& f : client.failed) put("fail", fmt::format("{} retries {}", f.message, f.retries));
    put("commands", fmt::format("{} completed, {} failed", client.completed.size(), client.failed.size()));
  }

  // One substitution of `tmpl` against the variables `doc` (as the frame writes them).
  void Template(const std::string& doc_name, const Value& doc, const std::string& tmpl) {
    // The text road needs the variables as JSON text; the parsed road below takes `doc` as it is.
    auto text = json::Marshal(doc);
    ASSERT_TRUE(text.has_value());
    // The "value " and "error " prefixes keep a result that merely reads like an error message
    // apart from a real one. Dump keeps the type visible too: the number 5 gives `value 5`, the
    // text gives `value "5"`.
    auto describe = [&](const Result<Value>& got) {
      std::string out = got ? "value " + Dump(*got) : "error " + got.error().Text();
      return tmpl.find("#$time") != std::string::npos ? MaskNow(out) : out;
    };
    // The frame's road (the parsed variables) and the text road must both give the recording.
    const std::string parsed = describe(flow::TemplateVariableFlowParsed(Context::Background(), api_.get(), tmpl, doc));
    const std::string written =
        describe(flow::TemplateVariableFlowBytes(Context::Background(), api_.get(), tmpl, *text));
    // The template is dumped as a JSON string so that quotes and newlines in it cannot break the
    // key. When the two roads disagree, the entry carries both texts, and a failing comparison
    // shows which of them moved.
    entries_["template/" + doc_name + "/" + Dump(Value(tmpl))] =
        parsed == written ? parsed : "parsed: " + parsed + " | text: " + written;
  }

  // One conversion of `config` against `doc`.
  void Convert(const std::string& doc_name, const Value& doc, Value config) {
    auto text = json::Marshal(doc);
    ASSERT_TRUE(text.has_value());
    // The key must be taken before the conversion, which rewrites `config` in place; afterwards it
    // would name the result instead of the input. The copy for the text road is made before the
    // conversion for the same reason.
    const std::string key = "convert/" + doc_name + "/" + Dump(config);
    Value by_text = config;
    auto st = flow::ConvertVariableParsed(Context::Background(), api_.get(), doc, config);
    // The config is recorded on errors as well, so the entry also pins how much had been replaced
    // by the time the conversion stopped.
    const std::string parsed = (st ? "ok " : "error " + st.error().Text() + " ") + Dump(config);
    st = flow::ConvertVariable(Context::Background(), api_.get(), *text, by_text);
    const std::string written = (st ? "ok " : "error " + st.error().Text() + " ") + Dump(by_text);
    entries_[key] = parsed == written ? parsed : "parsed: " + parsed + " | text: " + written;
  }

  // Sets the platform API's answers for the following templates.
  void Answers(const Value& answers) {
    // Installs a complete set: Reset comes first, then one entry per key, as in Job.
    api_->Reset();
    for (const auto& [key, value] : answers.items()) api_->answers[key] = value;
  }

  const std::map<std::string, std::string>& Entries() const { return entries_; }

 private:
  // Has to stay above `api_`, which refers to a member of it; members are initialised in the order
  // of their declaration.
  fuzz::JobWorld world_;
  const std::shared_ptr<fuzz::FakeApi>& api_ = world_.api;
  std::map<std::string, std::string> entries_;
};

// "o" has a key with a dot in it, so `${o.c.d}` and the escaped `${o.c\.d}` ask for different
// things. The "#$" entries point at platform records by id and table name; "#$noTable" and
// "#$noId" each lack one of the two.
Value BaseVariables() {
  return Value::parse(R"({
    "n": 5, "s": "x", "v": null, "list": [1, "a", {"k": true}], "o": {"b": 2, "c.d": "dot"},
    "#project": "P",
    "#$dev": {"id": "d1", "_tableName": "node"},
    "#$gadget": {"id": "g1", "_tableName": "gadget"},
    "#$noTable": {"id": "t1"},
    "#$noId": {"_tableName": "user"},
    "#$user": {"id": "u1", "_tableName": "user"},
    "#$model": {"id": "m1", "_tableName": "model"},
    "#$dep": {"id": "dep1", "_tableName": "department"}
  })");
}

// Numbers and texts whose written forms differ from their parsed ones.
Value EdgeVariables() {
  // "exact" is 2^53 + 1 and "long" exceeds 64 bits, so neither fits a double exactly. "k.e.y",
  // "w*" and "a.b" are keys containing path characters. "abc", "abd" and "xbc" give the wildcards
  // several candidates: `ab?` fits the first two and `?bc` the first and the last, so the
  // recording fixes which one wins.
  return Value::parse(R"({
    "#project": 12.5,
    "negzero": -0.0, "zeros": [-0.0, 0, {"z": -0.0}], "big": 1e20, "huge": 1.5e300, "tiny": 1e-7,
    "small": 0.000001, "long": 123456789012345678901234567890, "exact": 9007199254740993,
    "frac": 0.1, "third": 0.3333333333333333, "neg": -42, "negfrac": -2.50,
    "html": "<a href=\"x\">&amp;</a>", "nl": "line\nbreak\ttab", "uni": "温度\u2028°C",
    "esc": "back\\slash \"quoted\"", "empty": "", "t": true, "f": false,
    "arr": [[], {}, [1, [2, [3]]], "s", null, 1.25e21],
    "obj": {"b": 1, "a": [2, 3], "c": {"y": "<", "x": 1e-9}, "k.e.y": "dotted", "w*": "star"},
    "温度": 21.5, "a.b": "flat dot", "key\"q": "quoted key", "x<y": "html key",
    "items": [{"id": 1, "v": "one"}, {"id": 2, "v": "two"}, {"id": 3}],
    "abc": 1, "abd": 2, "xbc": 3
  })");
}

// The order of the Answers calls matters: every template or config is resolved against the set
// installed last, so moving a block across such a call changes its entries.
void RunTables(Golden& g) {
  // The last seed may have left its own answers behind, so the defaults are installed again.
  g.Answers(Value::parse(fuzz::kJobDefaultAnswers));
  const Value base = BaseVariables();
  const Value edge = EdgeVariables();
  // A placeholder standing alone keeps the variable's type, so `${n}` gives the number 5, while
  // text around it, as in `v=${n}`, makes the result text. Most forms therefore appear both alone
  // and embedded. The rest are paths, wildcards, platform lookups, unknown names and malformed
  // braces, whose errors are recorded just like values.
  const std::vector<std::string> base_templates = {"${n}",
                                                   "${s}",
                                                   "${v}",
                                                   "${list}",
                                                   "${o}",
                                                   "${o.b}",
                                                   R"(${o.c\.d})",
                                                   "${list.#}",
                                                   "${$s}",
                                                   "v=${n}",
                                                   "x${v}",
                                                   "a ${list}",
                                                   "${s}/${s}",
                                                   "${s}-${n}",
                                                   "${n}${n}",
                                                   "${v}${v}",
                                                   "${#$dev.uid}",
                                                   "${s} ${#$dev.uid}",
                                                   "${}",
                                                   "$x",
                                                   "plain",
                                                   "",
                                                   "${a\nb}",
                                                   "${#$time,date.x}",
                                                   "${missing}",
                                                   "${o.nosuch}",
                                                   "${s} ${missing}",
                                                   "${s} ${x.y}",
                                                   "${s} ${#$noTable.name}",
                                                   "${s} ${#$noId.name}",
                                                   "${#$timestamp}",
                                                   "${#$systemVariable}",
                                                   "${#$nothing}",
                                                   "${#$noTable.name}",
                                                   "${#$gadget.name}",
                                                   "${#$gadget.uid}",
                                                   "${#$dev.name}",
                                                   "${#$dev.rating}",
                                                   "${#$dev.rating.rated}",
                                                   "${#$dev.n}",
                                                   "${#$dev.tags}",
                                                   "${#$dev.tags.#}",
                                                   "${#$dev.tags.0.id}",
                                                   "name=${#$dev.name}",
                                                   "${#$dev.missing}",
                                                   "${#$user.name}",
                                                   "${#$model.name}",
                                                   "${#$dep.name}",
                                                   "${#$systemVariable.v1}",
                                                   "${#$systemVariable.v2}",
                                                   "sv ${#$systemVariable.v1}",
                                                   "${#$time}",
                                                   "${#$time,date}",
                                                   "at ${#$time}",
                                                   "${o.*}",
                                                   "${o.?}",
                                                   "${l*}",
                                                   "${*}",
                                                   "${list.1}",
                                                   "${list.2.k}",
                                                   "${list.9}",
                                                   "${list.x}",
                                                   "${list.#.x}",
                                                   "${#$dev}",
                                                   "${#$dev.id}",
                                                   "${o.c.d}",
                                                   "${n.x}",
                                                   "${s}${",
                                                   "${s}}",
                                                   "${${s}}",
                                                   "${s\\}",
                                                   "${.}",
                                                   "${..}",
                                                   "${n.}",
                                                   "${.n}"};
  for (const auto& t : base_templates) g.Template("base", base, t);
  // Paths walk arrays by index: `${arr.2.1.1.0}` goes from [1,[2,[3]]] to [2,[3]], then to [3],
  // and ends at 3. The index forms at the end probe number parsing: leading zeros, and
  // 18446744073709551616, which is 2^64 and would wrap round to 0 in unsigned 64-bit arithmetic.
  const std::vector<std::string> edge_templates = {
      "${#project}",
      "${negzero}",
      "${zeros}",
      "${zeros.0}",
      "${zeros.2}",
      "${zeros.2.z}",
      "${big}",
      "${huge}",
      "${tiny}",
      "${small}",
      "${long}",
      "${exact}",
      "${frac}",
      "${third}",
      "${neg}",
      "${negfrac}",
      "${html}",
      "${nl}",
      "${uni}",
      "${esc}",
      "${empty}",
      "${t}",
      "${f}",
      "${arr}",
      "${arr.0}",
      "${arr.1}",
      "${arr.2}",
      "${arr.2.1.1.0}",
      "${arr.5}",
      "${arr.#}",
      "${arr.0.#}",
      "${obj}",
      "${obj.c}",
      "${obj.c.x}",
      R"(${obj.k\.e\.y})",
      "${obj.k.e.y}",
      R"(${obj.w\*})",
      "${obj.w*}",
      "${obj.?}",
      "${obj.*}",
      "${温度}",
      "${温?}",
      R"(${a\.b})",
      "${a.b}",
      "${key\"q}",
      "${x<y}",
      "${items.1}",
      "${items.1.v}",
      "${items.2.v}",
      "${items.#}",
      "${ab?}",
      "${ab*}",
      "${?bc}",
      "${*c}",
      "${*}",
      "${a*}",
      "v=${negzero} ${zeros} ${big} ${huge} ${tiny} ${small} ${long} ${exact} ${frac} ${third} ${neg}",
      "t=${html}|${nl}|${uni}|${esc}|${empty}|${t}|${f}|${arr}|${obj}|${温度}|${#project}",
      "${items.0.id}${items.1.id}",
      "${arr.00}",
      "${arr.01}",
      "${arr.18446744073709551616}"};
  // The document name is part of the key, so `${*}`, which is in both lists, gets one entry for
  // "base" and another for "edge".
  for (const auto& t : edge_templates) g.Template("edge", edge, t);

  // The work bound.
  Value vars = Value::parse(R"({"#project": "P", "a": "${a}${a}", "b": "${b}", "s": "x"})");
  // The value of "a" holds two references to "a", so wherever inserted text is expanded again the
  // placeholders double: 24 become 48, then 96. The run with 12 starts from half of that.
  std::string doubling;
  for (int i = 0; i < 24; ++i) doubling += "${a}";
  g.Template("bound", vars, doubling);
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "${a}";
  g.Template("bound", vars, twelve);
  // "b" is its own placeholder, so expanding it again would give the same text without end. The
  // dashes keep it from being a lone placeholder.
  g.Template("bound", vars, "-${b}-");
  // Ten strings of 12 placeholders make 120 in a single conversion, which pins how the work is
  // counted when it is spread over many strings of one config.
  Value ten = {{"ten", Value::array()}};
  for (int i = 0; i < 10; ++i) ten["ten"].push_back(twelve);
  g.Convert("bound", vars, ten);

  // The configs cover nesting several levels deep, values that are not strings, and a config that
  // is itself one placeholder. In the second, a missing variable sits between two good ones, so
  // its entry shows which neighbours were replaced before the error.
  for (const char* config :
       {R"({"num": 1.5, "flag": true, "none": null, "text": "plain", "one": "${n}",
            "nested": {"list": ["${s}", 3, ["${list.1}", {"deep": "v=${n}"}]]}})",
        R"({"a": "${n}", "b": ["${missing}"], "c": "${s}"})", R"("${list}")",
        R"({"a": [1, {"b": "c"}], "d": "$x ${}"})",
        R"({"dev": "${#$dev.name}", "rated": "${#$dev.rating.rated}", "who": "${#$user.name} of ${#$dep.name}"})"}) {
    g.Convert("base", base, Value::parse(config));
  }
  // Puts whole arrays and objects into a config, where their numbers have to come out alike from
  // the parsed variables and from their text.
  g.Convert("edge", edge, Value::parse(R"({"all": ["${zeros}", "${arr}", "${obj}", "${items}", "${big}"]})"));

  // Platform answers with numbers and texts of every kind.
  g.Answers(Value::parse(R"({
    "Node/d1": {"id": "d1", "name": "<Pump>", "z": -0.0, "zs": [-0.0, 1e21, 1e-7], "big": 123456789012345678901234,
                "n": {"b": 1, "a": 2}, "uni": "温度"},
    "SystemVariableQuery": [{"uid": "v1", "type": "number", "value": -0.0}]
  })"));
  for (const char* t :
       {"${#$dev.name}", "${#$dev.z}", "${#$dev.zs}", "${#$dev.zs.1}", "${#$dev.big}", "${#$dev.n}", "${#$dev.uni}",
        "all ${#$dev.zs} ${#$dev.n} ${#$dev.big}", "${#$systemVariable.v1}", "sv=${#$systemVariable.v1}"}) {
    // The variables are still those of "base"; the name differs because `${#$dev.name}` already
    // has an entry under the default answers, which this one would overwrite.
    g.Template("answers", base, t);
  }
  // Here the device's answer is an empty array instead of an object, asked for by name and by
  // index 0, and the system variable is a list with a nested object. `${#$dev.name}` turns up once
  // more, hence the separate name "answers2".
  g.Answers(Value::parse(R"({"SystemVariableQuery": [{"uid": "v1", "type": "list", "value": [-0.0, {"b": 1e22}]}],
                             "Node/d1": []})"));
  for (const char* t : {"${#$systemVariable.v1}", "sv=${#$systemVariable.v1}", "${#$dev.name}", "${#$dev.0}"}) {
    g.Template("answers2", base, t);
  }
}

std::map<std::string, std::string> Record() {
  Golden g;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(kCorpus)) files.push_back(e.path());
  // Directory order is unspecified. All seeds run in one JobWorld, so sorting them makes sure that
  // anything a job leaves there meets the same successor on every machine.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    // Binary mode keeps the seed's bytes as they are, without line-ending conversion.
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    g.Job(path.filename().string(), data.str());
  }
  RunTables(g);
  // Entries returns a reference into `g`, so the map is copied out here before `g` goes away.
  return g.Entries();
}

// The file holds one entry per line pair: the entry's name, then its text, both as JSON strings.
std::map<std::string, std::string> ReadGolden() {
  std::map<std::string, std::string> out;
  std::ifstream in(kGoldenFile, std::ios::binary);
  std::string name, text;
  // Both lines of a pair must be read, so a name without its text at the end of a cut file is
  // dropped. A missing file gives an empty map, which the test below turns into a failure.
  while (std::getline(in, name) && std::getline(in, text)) {
    out[Value::parse(name).get<std::string>()] = Value::parse(text).get<std::string>();
  }
  return out;
}

// The file is rewritten from scratch, so entries that are no longer produced disappear. Since the
// map is sorted by name, a new recording differs from the old one just where entries changed.
void WriteGolden(const std::map<std::string, std::string>& entries) {
  std::ofstream out(kGoldenFile, std::ios::binary | std::ios::trunc);
  for (const auto& [name, text] : entries) out << Dump(Value(name)) << '\n' << Dump(Value(text)) << '\n';
}

TEST(JobGoldenTest, SentBytesMatchTheRecording) {
  const auto got = Record();
  // The variable's presence is what counts, so setting it to "0" also rewrites the file. The run
  // is then marked as skipped, because nothing was compared.
  if (std::getenv("MORVATH_WRITE_GOLDEN") != nullptr) {
    WriteGolden(got);
    GTEST_SKIP() << "recorded " << got.size() << " entries into " << kGoldenFile;
  }
  const auto want = ReadGolden();
  // Stops with one clear message when the file is absent or badly truncated, instead of one
  // failure per unrecorded template. Removing many entries on purpose can require lowering this
  // floor.
  ASSERT_GT(want.size(), 250u) << "the recording is missing or cut short: " << kGoldenFile;
  for (const auto& [name, text] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      // Reports and goes on, so a single run lists all differences.
      ADD_FAILURE() << "no longer produced: " << name;
      continue;
    }
    EXPECT_EQ(it->second, text) << name;
  }
  // Seeds added to the corpus after the recording are run (the fuzz checks hold for them)
  // but have nothing to be compared with.
  for (const auto& [name, text] : got) {
    // A new template or config, in contrast, must be recorded before the test passes: an unknown
    // "template/..." key fails, while an unknown "job/..." key is let through.
    if (!want.contains(name) && !name.starts_with("job/")) ADD_FAILURE() << "not in the recording: " << name;
  }
}

}  // namespace
}  // namespace morvath
