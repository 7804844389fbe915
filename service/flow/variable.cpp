#include "service/flow/variable.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_replace.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include <ctime>
#include <map>
#include <vector>

#include "service/api/client.h"
#include "service/init/mongodb/query_option.h"
#include "service/util/timex/timex.h"

namespace morvath::flow {

const re2::RE2 Reg(R"(\$\{(.+?)\})");

namespace {

// "${" and "}" wherever they stand: removed to form the path of one of several placeholders.
const re2::RE2 kSymbols(R"((\$\{|\}))");

// Every placeholder of `s` from left to right, without overlap, repeats included.
std::vector<std::string> FindPlaceholders(std::string_view s) {
  std::vector<std::string> out;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos < s.size() && Reg.Match(input, pos, s.size(), re2::RE2::UNANCHORED, &match, 1)) {
    out.emplace_back(match.data(), match.size());
    pos = static_cast<std::size_t>(match.data() - s.data()) + match.size();
  }
  return out;
}

std::string RemoveSymbols(std::string_view placeholder) {
  std::string path(placeholder);
  re2::RE2::GlobalReplace(&path, kSymbols, "");
  return path;
}

// Abseil's own string_view (this Abseil build does not alias std::string_view).
absl::string_view Absl(std::string_view s) { return {s.data(), s.size()}; }

// Replaces every `from` in `s` by `to`, charging the text read and written to `budget`;
// fails, leaving `s` as it was, when the budget does not cover it. The hits are counted
// first, so the size of the new text is checked before anything is built.
Status ReplaceAll(std::string& s, std::string_view from, std::string_view to, std::size_t& budget) {
  auto exhausted = [] { return Failf("替换的文本量超过{}字节", kMaxSubstitutionWork); };
  if (s.size() > budget) return exhausted();
  budget -= s.size();
  std::size_t count = 0;
  for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, hit + from.size())) ++count;
  if (count == 0) return Ok();
  const std::size_t rest = s.size() - count * from.size();
  if (rest > budget || (!to.empty() && count > (budget - rest) / to.size())) return exhausted();
  budget -= rest + count * to.size();
  s = absl::StrReplaceAll(s, {{Absl(from), Absl(to)}});
  return Ok();
}

std::vector<std::string> Split(std::string_view s, char sep) { return absl::StrSplit(Absl(s), sep); }

// parts[from, to) joined with ".".
std::string Join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  return absl::StrJoin(parts.begin() + static_cast<std::ptrdiff_t>(from),
                       parts.begin() + static_cast<std::ptrdiff_t>(to), ".");
}

std::string LocalNow(bool date_only) {
  const std::tm tm = timex::LocalTime(std::time(nullptr));
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

Error NoClientError() { return Error("no API client configured"); }

Result<jsonpath::PathResult> FindTime(std::string_view param) {
  std::vector<std::string> pieces = Split(param, ',');
  if (pieces[0] != "#$time") return Fail("系统时间变量格式不正确");
  bool date_only = pieces.size() > 1 && pieces[1] == "date";
  // The path is looked up in a one-entry map under its own text: a path the reader cannot
  // name (a "." or wildcard in it) finds nothing.
  Value holder = Value::object();
  holder[std::string(param)] = LocalNow(date_only);
  return jsonpath::GetParsed(holder, param);
}

Result<jsonpath::PathResult> FindSystemVariable(api::Client* api_client, api::Headers& headers,
                                                const std::string& project, const std::string& uid) {
  mongodb::QueryOption option;
  option.Filter["uid"] = uid;
  option.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  auto option_text = json::Marshal(option);
  if (!option_text) return Failf("查询资产错误: {}", option_text.error().Text());
  auto query = json::ParseExact(*option_text);
  if (!query) return Failf("查询资产错误: {}", query.error().Text());

  if (api_client == nullptr) return Failf("查询资产错误: {}", NoClientError().Text());
  Value answer;
  if (auto st = api_client->FindSystemVariableQuery(headers, *query, answer); !st) {
    return Failf("查询资产错误: {}", st.error().Text());
  }
  std::vector<SystemVariable> list;
  if (auto st = json::FromValue(answer, list); !st) return Failf("查询资产错误: {}", st.error().Text());
  if (list.empty()) return Failf("项目 [{}] 系统变量 [{}] 未找到", project, uid);

  // The record's "value", read as in the record's JSON text (which only the value can keep
  // from being written).
  const Value& value = list.front().Value;
  if (auto st = jsonpath::CheckWritable(value); !st) return Failf("数据库数据转字节错误: {}", st.error().Text());
  return jsonpath::Describe(jsonpath::Spot{.value = &value});
}

// Fetches the record `id` of `table` into `record`; a table of another kind leaves it empty.
Status FetchRecord(api::Client* api_client, api::Headers& headers, const std::string& table, const std::string& id,
                   Value& record) {
  using Find = Status (api::Client::*)(api::Headers&, const std::string&, Value&);
  Find find = nullptr;
  const char* what = nullptr;
  if (table == "node") {
    find = &api::Client::FindNodeById;
    what = "查询资产错误: ";
  } else if (table == "user") {
    find = &api::Client::FindUserById;
    what = "查询用户错误: ";
  } else if (table == "model") {
    find = &api::Client::FindModelById;
    what = "查询模型错误: ";
  } else if (table == "department") {
    find = &api::Client::FindDepartmentById;
    what = "查询部门错误: ";
  } else {
    record = Value::object();
    return Ok();
  }
  if (api_client == nullptr) return Fail(NoClientError().Wrap(what));
  if (auto st = (api_client->*find)(headers, id, record); !st) return Fail(st.error().Wrap(what));
  return Ok();
}

// The variables as one JSON text, read by the text path reader.
class TextVariables {
 public:
  explicit TextVariables(std::string_view text) : text_(text) {}
  jsonpath::PathResult Find(std::string_view path) const { return jsonpath::Get(text_, path); }
  jsonpath::PathResult Get(std::string_view path) const { return jsonpath::Get(text_, path); }
  std::string Text(std::string_view path) const { return jsonpath::Get(text_, path).text; }

 private:
  std::string_view text_;
};

// The variables parsed: a lookup finds its place, and only the form the caller uses (typed
// value or text) is made.
class ParsedVariables {
 public:
  explicit ParsedVariables(const Value& doc) : doc_(doc) {}
  jsonpath::Spot Find(std::string_view path) const { return jsonpath::Locate(doc_, path); }
  jsonpath::PathResult Get(std::string_view path) const { return jsonpath::GetParsed(doc_, path); }
  std::string Text(std::string_view path) const { return jsonpath::TextForm(jsonpath::Locate(doc_, path)); }

 private:
  const Value& doc_;
};

bool Found(const jsonpath::PathResult& r) { return r.found; }
bool Found(const jsonpath::Spot& spot) { return spot.found(); }
Value TakeValue(jsonpath::PathResult& r) { return std::move(r.value); }
Value TakeValue(const jsonpath::Spot& spot) { return jsonpath::TypedValue(spot); }
std::string TakeText(jsonpath::PathResult& r) { return std::move(r.text); }
std::string TakeText(const jsonpath::Spot& spot) { return jsonpath::TextForm(spot); }

template <class Vars>
Result<jsonpath::PathResult> FindExtraIn(const Context& ctx, api::Client* api_client, std::string_view param,
                                         const Vars& variables);

}  // namespace

std::string TrimSymbol(std::string_view s) {
  std::size_t begin = s.find_first_not_of("${");
  if (begin == std::string_view::npos) return "";
  std::size_t end = s.find_last_not_of('}');
  return std::string(s.substr(begin, end + 1 - begin));
}

Result<jsonpath::PathResult> FindExtra(const Context& ctx, api::Client* api_client, std::string_view param,
                                       std::string_view variables) {
  return FindExtraIn(ctx, api_client, param, TextVariables(variables));
}

Result<jsonpath::PathResult> FindExtraParsed(const Context& ctx, api::Client* api_client, std::string_view param,
                                             const Value& variables) {
  return FindExtraIn(ctx, api_client, param, ParsedVariables(variables));
}

namespace {

template <class Vars>
Result<jsonpath::PathResult> FindExtraIn(const Context& ctx, api::Client* api_client, std::string_view param,
                                         const Vars& variables) {
  if (param.starts_with("#$time")) return FindTime(param);

  std::vector<std::string> parts = Split(param, '.');
  std::size_t k = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with("#$")) {
      k = i;
      break;
    }
  }
  if (k + 1 == parts.size()) return Fail("配置格式不正确");

  std::string project = variables.Text("#project");
  if (project.empty()) return Fail("项目ID变量为空");
  api::Headers headers{{"x-request-project", project}};

  if (parts[k] == "#$systemVariable") return FindSystemVariable(api_client, headers, project, parts[k + 1]);

  std::string prefix = Join(parts, 0, k + 1);
  jsonpath::PathResult id = variables.Get(prefix + ".id");
  if (id.text.empty()) return Fail("ID变量为空");
  std::string table = variables.Text(prefix + "._tableName");
  if (table.empty()) return Fail("表名变量为空");
  // The asset's own id needs no request.
  if (table == "node" && parts[k + 1] == "uid") return id;

  Value record;
  if (auto st = FetchRecord(api_client, headers, table, id.text, record); !st) return Fail(st.error());
  // The field is read as in the record's JSON text, which a NaN or infinity keeps from being written.
  if (auto st = jsonpath::CheckWritable(record); !st) return Failf("数据库数据转字节错误: {}", st.error().Text());
  jsonpath::PathResult field = jsonpath::GetParsed(record, Join(parts, k + 1, parts.size()));
  if (!field.found) return Fail("变量不存在");
  return field;
}

// The substitution once the placeholder's value is found: the typed value when the
// template is the placeholder alone, else the template with the value's text in its place.
template <class Found>
Result<Value> Fill(std::string_view template_model_string, const std::string& placeholder, Found& found,
                   std::size_t& budget) {
  if (template_model_string == placeholder) return TakeValue(found);
  std::string out(template_model_string);
  if (auto st = ReplaceAll(out, placeholder, TakeText(found), budget); !st) return Fail(st.error());
  return Value(std::move(out));
}

// TemplateVariableFlowBytes charging its replacements to `budget`.
template <class Vars>
Result<Value> Substitute(const Context& ctx, api::Client* api_client, std::string_view template_model_string,
                         const Vars& variables, std::size_t& budget) {
  std::vector<std::string> placeholders = FindPlaceholders(template_model_string);

  if (placeholders.size() == 1) {
    const std::string& placeholder = placeholders.front();
    std::string path = TrimSymbol(placeholder);
    auto found = variables.Find(path);
    if (Found(found)) return Fill(template_model_string, placeholder, found, budget);
    if (path.find("#$") == std::string::npos) return Fail("执行运算的变量不存在");
    auto extra = FindExtraIn(ctx, api_client, path, variables);
    if (!extra) return Failf("查询数据库数据错误: {}", extra.error().Text());
    return Fill(template_model_string, placeholder, *extra, budget);
  }

  std::string out(template_model_string);
  for (const std::string& placeholder : placeholders) {
    std::string path = RemoveSymbols(placeholder);
    auto found = variables.Find(path);
    std::string text;
    if (Found(found)) {
      text = TakeText(found);
    } else {
      auto extra = FindExtraIn(ctx, api_client, path, variables);
      if (!extra) return Fail(extra.error());
      text = std::move(extra->text);
    }
    if (auto st = ReplaceAll(out, placeholder, text, budget); !st) return Fail(st.error());
  }
  return Value(std::move(out));
}

// ConvertVariable charging every string's replacements to one `budget`.
template <class Vars>
Status Convert(const Context& ctx, api::Client* api_client, const Vars& variables, Value& config, std::size_t& budget) {
  if (config.is_object() || config.is_array()) {
    for (auto& item : config) {
      if (auto st = Convert(ctx, api_client, variables, item, budget); !st) return st;
    }
    return Ok();
  }
  if (config.is_string()) {
    const std::string& text = config.get_ref<const std::string&>();
    // Without "${" no placeholder can match: the string stays as it is.
    if (text.find("${") == std::string::npos) return Ok();
    auto converted = Substitute(ctx, api_client, text, variables, budget);
    if (!converted) return Failf("替换变量数据错误: {}", converted.error().Text());
    config = std::move(*converted);
  }
  return Ok();
}

}  // namespace

Result<Value> TemplateVariableFlowBytes(const Context& ctx, api::Client* api_client,
                                        std::string_view template_model_string, std::string_view variables_bytes) {
  std::size_t budget = kMaxSubstitutionWork;
  return Substitute(ctx, api_client, template_model_string, TextVariables(variables_bytes), budget);
}

Result<Value> TemplateVariableFlowParsed(const Context& ctx, api::Client* api_client,
                                         std::string_view template_model_string, const Value& variables) {
  std::size_t budget = kMaxSubstitutionWork;
  return Substitute(ctx, api_client, template_model_string, ParsedVariables(variables), budget);
}

Status ConvertVariable(const Context& ctx, api::Client* api_client, std::string_view variables, Value& config) {
  std::size_t budget = kMaxSubstitutionWork;
  return Convert(ctx, api_client, TextVariables(variables), config, budget);
}

Status ConvertVariableParsed(const Context& ctx, api::Client* api_client, const Value& variables, Value& config) {
  std::size_t budget = kMaxSubstitutionWork;
  return Convert(ctx, api_client, ParsedVariables(variables), config, budget);
}

}  // namespace morvath::flow
