// Placeholder substitution in task settings.
//
// A string of the settings may hold placeholders "${path}". The path names a process
// variable (looked up in the variables document: the process variables as one JSON object
// text, or the parsed object itself, read as the text json::Marshal writes for it) or
// platform data derived from them: the current local time ("#$time"),
// a system variable of the project ("#$systemVariable.uid"), or a field of an asset,
// user, model or department record that a variable describes by "id" and "_tableName".
// A string that is exactly one placeholder takes the value with its own type; otherwise
// each placeholder is replaced by the value's text.
//
// Thread-safe: nothing is kept between calls; platform data is fetched afresh for every
// placeholder that needs it. The API client may be null as long as no placeholder needs
// platform data (a needed call then fails like a failed request).
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "service/flow/jsonpath.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::api {
class Client;
}

namespace morvath::flow {

// The text that replacing placeholders may read and write (4 MiB): for one string, and
// for all strings of one ConvertVariable together; beyond it the conversion fails. Each
// placeholder reads the whole text built so far, so without a bound a value that holds
// its own placeholder, repeated, would double the text for every repeat, and a long list
// of placeholders would reread a long text for each.
inline constexpr std::size_t kMaxSubstitutionWork = std::size_t{4} << 20;

// The placeholder pattern: "${", one or more characters other than a line break, up to
// the first "}". Compiled once at start-up; only read afterwards.
extern const re2::RE2 Reg;

// One system variable of a project as the core service returns it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  morvath::Value Value;
};
MORVATH_JSON_RECORD(SystemVariable, MJF("uid", Uid), MJF("type", Type), MJF("value", Value))

// `s` without its leading "$" and "{" characters and its trailing "}" characters.
std::string TrimSymbol(std::string_view s);

// Replaces every placeholder inside `config` in place: map entries and list elements are
// converted where they stand, a string is replaced by its substitution. Numbers, booleans
// and null stay as they are. The first failure ends the walk (entries converted before it
// stay converted); a failing string gives "替换变量数据错误: <cause>". All strings share
// one kMaxSubstitutionWork.
Status ConvertVariable(const Context& ctx, api::Client* api_client, std::string_view variables, Value& config);
// ConvertVariable on the parsed variables, read as if written by json::Marshal; the frame
// parses a job's variables once and every placeholder reads them in place. `variables`
// must be writable (jsonpath::CheckWritable).
Status ConvertVariableParsed(const Context& ctx, api::Client* api_client, const Value& variables, Value& config);

// The substitution of one string: the typed value when the string is exactly one
// placeholder, else the string with each placeholder replaced by its text (failing past
// kMaxSubstitutionWork).
Result<Value> TemplateVariableFlowBytes(const Context& ctx, api::Client* api_client,
                                        std::string_view template_model_string, std::string_view variables_bytes);
// TemplateVariableFlowBytes on the parsed variables (see ConvertVariableParsed).
Result<Value> TemplateVariableFlowParsed(const Context& ctx, api::Client* api_client,
                                         std::string_view template_model_string, const Value& variables);

// Resolves a path that is not among the variables: the time family, a system variable
// or a record field (see above). May find nothing (time paths that the path reader
// cannot name) without failing.
Result<jsonpath::PathResult> FindExtra(const Context& ctx, api::Client* api_client, std::string_view param,
                                       std::string_view variables);
// FindExtra on the parsed variables (see ConvertVariableParsed).
Result<jsonpath::PathResult> FindExtraParsed(const Context& ctx, api::Client* api_client, std::string_view param,
                                             const Value& variables);

}  // namespace morvath::flow
