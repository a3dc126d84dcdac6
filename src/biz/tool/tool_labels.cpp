#include "biz/tool/tool_labels.hpp"

#include <unordered_map>
#include <vector>

#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/extension_tool_id.hpp"

namespace vq::tool {

namespace {

struct Label {
  const char* label;
  std::vector<const char*> keys;
};

const std::unordered_map<std::string, std::string>& fixed_labels() {
  static const std::unordered_map<std::string, std::string> table = [] {
    const std::vector<Label> labels = {
        {"执行终端命令", {"shell.run", "shell_run"}},
        {"网页联网检索", {"http.search", "http_search"}},
        {"读取文件", {"file.read", "file_read", "file.hash_read"}},
        {"写入文件", {"file_write", "file.write", "file.batch_write"}},
        {"修补文件", {"file_patch", "file.patch", "file.hash_patch"}},
        {"浏览目录文件", {"file.list", "file_list"}},
        {"检索文件内容", {"file.grep", "file_grep"}},
        {"删除文件", {"file.delete", "file_delete"}},
        {"读取网页快照", {"browser.read", "browser_read"}},
        {"打开网页", {"browser.open", "browser_open", "browser.navigate", "browser_navigate", "browser.goto"}},
        {"执行网页操作", {"browser.act", "browser.click", "browser.type", "browser.press", "browser.scroll"}},
        {"上传浏览器文件", {"browser.upload", "browser_upload"}},
        {"捕获网页截图", {"browser_screenshot", "browser.screenshot"}},
        {"管理浏览器标签", {"browser.tabs", "browser_tabs", "browser.close", "browser_close"}},
        {"读取已挂载连接器", {"connector.read", "connector_read"}},
        {"挂载实时输出流", {"connector.attach_stream", "connector_attach_stream"}},
        {"列出已挂载连接器", {"connector.list", "connector_list"}},
        {"读取连接器事件", {"connector.events", "connector_events"}},
        {"查看定时任务", {"schedule.list", "schedule_list"}},
        {"保存定时任务", {"schedule.upsert", "schedule_upsert"}},
        {"删除定时任务", {"schedule.remove", "schedule_remove"}},
        {"立即执行定时任务", {"schedule.trigger", "schedule_trigger"}},
        {"查看定时任务执行记录", {"schedule.runs", "schedule_runs"}},
        {"读取项目目标与任务", {"goal.read", "goal_read"}},
        {"启动目标与规划", {"goal.start", "goal_start"}},
        {"提交目标执行计划", {"goal.submit_plan", "goal_submit_plan"}},
        {"更新项目目标与任务", {"goal.update", "goal_update"}},
        {"读取工作目标与清单", {"work.read", "work_read"}},
        {"更新工作目标与清单", {"work.mutate", "work_mutate"}},
        {"发送成员协作消息", {"agent.send_mail", "agent_send_mail", "agent.send_message", "agent_send_message"}},
        {"读取智能体记忆", {"agent.memory.read", "agent.memory.list", "agent_memory_read"}},
        {"写入智能体记忆", {"agent.memory.write", "agent.memory.save", "agent_memory_write"}},
        {"召回智能体经验", {"agent.memory.recall", "agent_memory_recall"}},
        {"读取智能体档案", {"agent.profile.read", "agent_profile_read"}},
        {"更新智能体档案", {"agent.profile.update", "agent_profile_update"}},
        {"查询智能体列表", {"agent.list", "agent_list", "list_agents"}},
        {"招募智能体", {"agent.recruit", "agent_recruit", "recruit_agent"}},
        {"查询智能体会话", {"agent.session_list"}},
        {"读取智能体会话", {"agent.session_read"}},
        {"发送智能体会话消息", {"agent.session_message_send"}},
        {"读取界面组件规范", {"openui.read", "openui_read", "openui.list", "openui.schema"}},
        {"读取技能规程", {"skill.read", "skill_read", "skill.load"}},
        {"检索可用技能", {"skill.search", "skill_search"}},
        {"重载技能目录", {"skill.reload", "skill_reload"}},
        {"检索可用工具", {"tool.search", "tool_search"}},
        {"调用扩展能力", {"tool.invoke", "tool_invoke"}},
        {"查询执行任务", {"task.list", "task_list"}},
        {"等待任务完成", {"task.wait", "task_wait"}},
        {"提交后台执行", {"task.submit", "task_submit"}},
        {"读取任务输出", {"task.read", "task_read"}},
        {"读取项目任务", {"read_task"}},
        {"更新项目任务", {"task.write", "task_write", "write_task"}},
        {"生成图片", {"image.generate", "image_generate"}},
        {"生成视频", {"video.generate", "video_generate"}},
        {"查看视频模型", {"video.model_list", "video_model_list"}},
        {"执行结构化决策", {"jev.decide", "jev_decide"}},
        {"生成语音", {"audio.generate", "audio_generate"}},
        {"生成音乐", {"music.generate", "music_generate"}},
        {"视频剪辑合成", {"snipbox"}},
        {"向用户提问确认", {"ask"}},
        {"提交反馈与提案",
         {"feedback", "capability.propose", "capability_propose", "file.propose_capability", "file_propose_capability"}},
        {"发送系统事件", {"event.emit", "event_emit"}},
        {"发送会话消息", {"chat.send", "chat_send"}},
        {"开启专家子会话", {"session.spawn_topic", "session_spawn_topic"}},
        {"查看项目组成员", {"team.member.list", "@velquine.core:team.member.list"}},
        {"添加项目组成员", {"team.member.add", "@velquine.core:team.member.add"}},
        {"移出项目组成员", {"team.member.remove", "@velquine.core:team.member.remove"}},
        {"读取项目组知识库", {"knowledge.read", "knowledge_read"}},
        {"沉淀项目组知识库", {"knowledge.upsert", "knowledge_upsert"}},
        {"查询模型供应商", {"provider.list", "list_providers"}},
        {"保存模型供应商", {"provider.upsert", "upsert_provider"}},
        {"删除模型供应商", {"provider.delete", "delete_provider"}},
        {"切换模型供应商", {"provider.toggle", "toggle_provider"}},
        {"更新供应商代理", {"provider.proxy_update", "update_provider_proxy"}},
        {"查询 Vu 会话列表", {"chat.list", "chat-list"}},
        {"读取 Vu 会话历史", {"chat.history", "chat-history"}},
        {"发送 Vu 消息", {"message.send", "message-send"}},
        {"查询飞书会话列表", {"@mossfarl.feishu:chat.list"}},
        {"读取飞书会话历史", {"@mossfarl.feishu:chat.history"}},
        {"发送飞书消息", {"@mossfarl.feishu:message.send"}},
        {"读取飞书机器人配置", {"@mossfarl.feishu:robots.list"}},
        {"保存飞书机器人配置", {"@mossfarl.feishu:robots.save"}},
    };
    std::unordered_map<std::string, std::string> out;
    for (const auto& l : labels)
      for (const char* key : l.keys) out.emplace(key, l.label);
    return out;
  }();
  return table;
}

std::optional<std::string_view> verb_label(std::string_view verb) {
  static const std::unordered_map<std::string_view, std::string_view> verbs = {
      {"history", "读取历史记录"}, {"list", "查询列表"},     {"search", "检索信息"}, {"query", "检索信息"},
      {"find", "检索信息"},        {"read", "读取数据"},     {"get", "读取数据"},    {"fetch", "读取数据"},
      {"create", "创建条目"},      {"add", "创建条目"},      {"update", "更新数据"}, {"write", "更新数据"},
      {"save", "更新数据"},        {"patch", "更新数据"},    {"delete", "删除条目"}, {"remove", "删除条目"},
      {"send", "发送消息"},        {"post", "发送消息"},     {"publish", "发送消息"}, {"run", "执行操作"},
      {"exec", "执行操作"},        {"sync", "同步数据"}};
  auto it = verbs.find(verb);
  if (it == verbs.end()) return std::nullopt;
  return it->second;
}

// The part after the last ":", then of that the part after the last "/".
std::string_view tail_of(std::string_view id) {
  if (auto colon = id.rfind(':'); colon != std::string_view::npos) id = id.substr(colon + 1);
  if (auto slash = id.rfind('/'); slash != std::string_view::npos) id = id.substr(slash + 1);
  return id;
}

std::string replaced(std::string text, std::initializer_list<char> from) {
  for (char& c : text)
    for (char f : from)
      if (c == f) c = '_';
  return text;
}

void push_unique(std::vector<std::string>& list, std::string key) {
  for (const auto& k : list)
    if (k == key) return;
  list.push_back(std::move(key));
}

// (a) takes the id lower-cased in full; the (b) and (c) keys are lower-cased as the registry's
// writer lower-cases them (ASCII letters).
std::optional<std::string> registered_label(const std::string& trimmed) {
  if (auto hit = extension::tool_display_name(to_lower(trimmed))) return hit;
  if (auto scoped = extension::canonical_tool_id(trimmed))
    if (auto hit = extension::tool_display_name(ascii_lower(*scoped))) return hit;
  for (const auto& key : extension::tool_name_variants(trimmed))
    if (auto hit = extension::tool_display_name(key)) return hit;
  return std::nullopt;
}

}  // namespace

bool looks_like_tool_id(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t.find('@') != std::string_view::npos || t.find(':') != std::string_view::npos) return true;
  if (ascii_iequals(t, "tool")) return true;
  for (char c : t) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '/' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::string tool_display_name(std::string_view tool_id, const std::optional<std::string>& preferred) {
  if (preferred && !looks_like_tool_id(*preferred)) return std::string(trim(*preferred));
  const std::string id(trim(tool_id));
  // The fixed table and the verbs read the id lower-cased in full (a KELVIN SIGN reads as "k").
  const std::string lower = to_lower(id);
  if (!id.empty()) {
    if (auto label = registered_label(id); label && !looks_like_tool_id(*label)) return *label;
    std::vector<std::string> bases{lower};
    if (lower.find('@') != std::string::npos)
      if (auto slash = lower.find('/'); slash != std::string::npos)
        bases.push_back(lower.substr(0, slash) + ":" + lower.substr(slash + 1));
    bases.emplace_back(tail_of(lower));
    std::vector<std::string> candidates;
    for (const auto& base : bases) {
      push_unique(candidates, base);
      push_unique(candidates, replaced(base, {'-'}));
      push_unique(candidates, replaced(base, {'.'}));
      push_unique(candidates, replaced(base, {'.', '-'}));
    }
    const auto& table = fixed_labels();
    for (const auto& c : candidates)
      if (auto it = table.find(c); it != table.end()) return it->second;
  }
  const std::string_view tail = tail_of(lower);
  std::string last;
  std::string word;
  for (char c : tail) {
    if (c == '.' || c == '_' || c == '-' || c == '/') {
      if (!word.empty()) last = word;
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) last = word;
  if (auto verb = verb_label(last)) return std::string(*verb);
  return "调用扩展能力";
}

}  // namespace vq::tool
