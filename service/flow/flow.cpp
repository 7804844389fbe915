#include "service/flow/flow.h"

#include <map>
#include <type_traits>

#include "service/api/client.h"
#include "service/flow/jsonpath.h"
#include "service/flow/variable.h"
#include "service/logger/logger.h"

namespace morvath::flow {
namespace {

// Debug-log form of a map or value: its JSON text (a value that cannot be written, such
// as one holding NaN, falls back to the library's own dump).
template <class T>
std::string DebugText(const T& v) {
  auto text = json::Marshal(v);
  if (text) return std::move(*text);
  if constexpr (std::is_same_v<T, Value>) {
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
  } else {
    return text.error().Text();
  }
}

// The job's variables as a map (numbers as doubles): the rules and error texts of reading
// them into std::map<std::string, Value>, null read as no variables.
Result<Value> ParseVariables(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return Value::object();
  if (!parsed->is_object()) {
    std::map<std::string, Value> as_map;
    if (auto st = json::FromValue(*parsed, as_map); !st) return Fail(st.error());
    return Fail("json: cannot unmarshal into map");  // not reached: only an object reads as a map
  }
  return parsed;
}

}  // namespace

Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                   api::Client* api_client, const Handler& handler) {
  std::map<std::string, std::string> headers;
  if (auto st = json::Unmarshal(job.CustomHeaders, headers); !st) {
    return Failf("获取header错误: {}", st.error().Text());
  }
  auto config = headers.find("config");
  if (config == headers.end()) return Fail("未找到配置字段");
  if (logger::Enabled(logger::kDebug)) logger::Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, DebugText(headers));

  // The variables are parsed once; placeholders read the parsed map as the text json::Marshal
  // writes for it, and the completion writes it once.
  Result<Value> variables = ParseVariables(job.Variables);
  if (!variables) return Failf("获取变量错误: {}", variables.error().Text());
  if (logger::Enabled(logger::kDebug)) {
    logger::Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId, DebugText(*variables));
  }
  if (auto st = jsonpath::CheckWritable(*variables); !st) return Fail(st.error());

  jsonpath::Spot project = jsonpath::Locate(*variables, "#project");
  if (!project.found()) return Fail("未找到项目ID");

  Value settings;
  if (auto st = json::Unmarshal(config->second, settings); !st) {
    return Failf("转换配置信息错误: {}", st.error().Text());
  }
  // Every platform request of the job runs under the job's context.
  const std::shared_ptr<api::Client> bound = api_client != nullptr ? api_client->With(ctx) : nullptr;
  if (auto st = ConvertVariableParsed(ctx, bound ? bound.get() : api_client, *variables, settings); !st) {
    return Failf("变量替换错误: {}", st.error().Text());
  }
  if (logger::Enabled(logger::kDebug)) logger::Debugf("处理后的数据: {}", DebugText(settings));

  auto result = handler(jsonpath::TextForm(project), settings);
  if (!result) return Failf("处理结果错误: {}", result.error().Text());
  if (result->is_object() && !result->empty()) (*variables)[job.ElementId] = std::move(*result);

  auto payload = json::Marshal(*variables);
  if (!payload) return Failf("创建请求错误: {}", payload.error().Text());
  if (auto st = client.CompleteJob(ctx, job.Key, *payload); !st) {
    return Failf("发请求错误: {}", st.error().Text());
  }
  return Ok();
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
          const std::shared_ptr<api::Client>& api_client, const Handler& handler) {
  auto st = flowHandler(ctx, client, job, api_client.get(), handler);
  if (st) {
    logger::Debugf("执行任务 [{}] 成功", job.BpmnProcessId);
    return;
  }
  const std::string& text = st.error().Text();
  logger::Errorf("流程 [{}] {}", job.BpmnProcessId, text);
  // The text goes out as it stands: it is the message, never a format.
  if (auto failed = zeebe::FailJobText(ctx, client, job, text); !failed) {
    logger::Errorf("流程 [{}] 失败请求错误: {}", job.BpmnProcessId, failed.error().Text());
  }
}

}  // namespace morvath::flow
