// What the model sees of the browser tools: ids, Chinese descriptions and parameter schemas.
#include "biz/tool/browser/browser_tools.hpp"
#include "domain/browser/url_policy.hpp"
#include "domain/tool/vocabulary.hpp"

#include <algorithm>

namespace vq::tool::browser_tools {

using nlohmann::json;

namespace {

json str(const char* description) { return json{{"type", "string"}, {"description", description}}; }
json boolean(const char* description) { return json{{"type", "boolean"}, {"description", description}}; }
json integer(const char* description, int min, int max) {
  return json{{"type", "integer"}, {"description", description}, {"minimum", min}, {"maximum", max}};
}
json number(const char* description) { return json{{"type", "number"}, {"description", description}}; }

const json& tab_id_property() {
  static const json p =
      str("可选，目标标签页 ID（由 browser.open 或 browser.tabs 返回；relay 模式下为 Chrome 数字标签页 ID "
          "的字符串）；省略时作用于当前会话最近活动的标签页。");
  return p;
}

json wait_until_property() {
  json p = str("页面就绪条件，默认 networkidle（同时等待单页应用的首屏文本）。");
  p["enum"] = json::array({"domcontentloaded", "load", "networkidle"});
  return p;
}

ToolDefinition make(const char* id, const char* description, json properties, std::vector<std::string> required = {}) {
  json driver =
      str("可选的浏览器驱动模式：builtin 为产品内置沙箱浏览器（默认）；relay 通过产品的浏览器中继扩展操作用户本机的 "
          "Chrome、Edge、Arc 或 "
          "Brave；auto 优先使用已附着的 relay 标签页或已连接的扩展，否则回退到 builtin。");
  driver["enum"] = json::array({"builtin", "relay", "auto"});
  properties["driver"] = std::move(driver);
  properties["connectionId"] =
      str("可选，仅用于 driver 为 relay 或 auto：连接了多个浏览器时的目标浏览器连接 ID（由 browser.tabs "
          "返回）；只有一个连接时可省略。");
  json schema{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return ToolDefinition{id, description, std::move(schema)};
}

json navigation_properties(bool with_open_extras) {
  json p;
  p["url"] = str("绝对地址，例如 https://example.com。");
  p["tabId"] = tab_id_property();
  if (with_open_extras) {
    p["proxy"] =
        str("可选，仅在新建标签页或未给出 tabId 时生效：命名代理预设的名称或 "
            "ID（推荐，凭据不进入上下文）、'direct'"
            "（强制直连）或代理地址（http、https、socks5、socks5h）；省略时使用全局默认（默认直连）。");
    p["newTab"] = boolean("可选，true 时强制新建独立标签页，而不是复用同一代理的标签页。");
  }
  p["presentToUser"] = boolean("可选，true 时把浏览器视图展示给用户（用于扫码登录、验证码或人工确认）。");
  p["reason"] = str("可选，说明为什么需要用户介入或查看（例如请用户扫码登录某个应用）。");
  p["waitUntil"] = wait_until_property();
  p["waitForSelector"] = str("可选，等待匹配此 CSS 选择器的元素出现后再返回。");
  return p;
}

}  // namespace

const std::vector<std::string>& browser_tool_ids() {
  static const std::vector<std::string> ids{
      "@velquine.core:browser.open",   "@velquine.core:browser.read",       "@velquine.core:browser.query",
      "@velquine.core:browser.goto",   "@velquine.core:browser.click",      "@velquine.core:browser.type",
      "@velquine.core:browser.press",  "@velquine.core:browser.upload",     "@velquine.core:browser.download",
      "@velquine.core:browser.scroll", "@velquine.core:browser.screenshot", "@velquine.core:browser.close",
      "@velquine.core:browser.tabs"};
  return ids;
}

bool is_browser_tool_id(std::string_view name) {
  const auto& ids = browser_tool_ids();
  return std::find(ids.begin(), ids.end(), name) != ids.end();
}

std::vector<ToolDefinition> browser_tool_definitions() {
  std::vector<ToolDefinition> out;
  out.push_back(make("@velquine.core:browser.open",
                     "在产品内置沙箱浏览器（driver=builtin，默认）或通过中继扩展在用户本机浏览器（driver="
                     "relay，共享日常配置、通行密钥与登录状态）中打开页面，返回 "
                     "tabId、driver、connectionId、readyState、redirected、authState、首屏文本预览 textPreview "
                     "与可点击元素表 elements；绑定用户已有的外部标签页前会先请求用户批准。",
                     navigation_properties(true)));
  {
    json p;
    p["tabId"] = tab_id_property();
    p["selector"] = str("可选，只读取此 CSS 容器内的文本与元素。");
    p["query"] = str("可选，按关键词筛选匹配的段落与可交互元素。");
    p["includeElements"] = boolean("是否返回带 ref 编号（e1、e2……）的可交互元素列表，默认 true。");
    p["maxChars"] = integer("可见文本的最大字符数，默认 6000。", 200, 30000);
    out.push_back(make("@velquine.core:browser.read",
                       "读取指定（或当前活动）标签页的可见文本、可交互元素索引表（ref：e1、e2……）、滚动位置、重定向状态"
                       "与登录状态（authState）。",
                       std::move(p)));
  }
  {
    json p;
    p["tabId"] = tab_id_property();
    p["selector"] = str("必填，CSS 选择器，例如 'a.result-link' 或 'button[type=submit]'。");
    json items{{"type", "string"}, {"enum", write_browser_attributes()}};
    p["attributes"] = json{{"type", "array"},
                           {"items", std::move(items)},
                           {"description", "可选，要提取的白名单属性名列表；省略时返回所有存在的白名单属性。"}};
    p["limit"] = integer("可选，最多返回的元素数，默认 20，最多 50。", 1, 50);
    out.push_back(make(
        "@velquine.core:browser.query",
        "查询当前页面中匹配 CSS "
        "选择器的元素，返回每个元素的标签、文本、位置矩形与白名单属性（href、src、aria-label、title、alt、role、data-"
        "testid、type、value、placeholder、disabled、aria-expanded、aria-selected）；默认最多 20 个，最多 50 个。",
        std::move(p), {"selector"}));
  }
  out.push_back(make("@velquine.core:browser.goto",
                     "将指定（或当前活动）标签页导航到地址，等待就绪后返回新的页面状态；标签页创建后其代理分区不可更改"
                     "；relay 模式下尚未绑定到当前会话的标签页会先触发附着审批。",
                     navigation_properties(false), {"url"}));
  {
    json p;
    p["tabId"] = tab_id_property();
    p["ref"] =
        str("推荐：browser.open、browser.read 或 browser.scroll 返回的元素编号，例如 'e1' 或 'e5'，用于精确点击。");
    p["text"] = str("推荐：按按钮、链接或标签的可见文本定位。");
    p["byText"] = str("text 的别名，效果相同。");
    p["role"] = str("可选的 ARIA 角色过滤，例如 'button'、'link'、'tab'、'textbox'，可与 text 或 name 一起使用。");
    p["name"] = str("可选的可访问名称，与 role 一起使用，是 text 的兼容别名。");
    p["exact"] = boolean("文本匹配是否必须精确，默认 false：先精确匹配，再包含匹配。");
    p["selector"] = str("CSS 选择器；优先视口内可见的元素。");
    p["hover"] = boolean("可选，true 时只悬停不点击，默认 false。");
    p["waitForSelector"] = str("可选，操作后等待此选择器出现。");
    p["waitMs"] = integer("可选，操作后额外等待的毫秒数，默认 0。", 0, 10000);
    p["x"] = number("视口 X 坐标（CSS 像素）。");
    p["y"] = number("视口 Y 坐标（CSS 像素）。");
    out.push_back(make("@velquine.core:browser.click",
                       "点击或悬停元素；优先使用 ref（来自 browser.read 的 e1、e2……）或可见文本，其次 CSS "
                       "选择器，视口坐标仅作最后手段；支持 hover=true 以及用 waitForSelector 或 waitMs 等待。",
                       std::move(p)));
  }
  {
    json p;
    p["tabId"] = tab_id_property();
    p["text"] = str("要输入的文本。");
    p["ref"] = str("推荐：browser.read 返回的输入框编号，例如 'e3'。");
    p["selector"] = str("目标输入框的 CSS 选择器。");
    p["label"] = str("可选：按 aria-label 或关联的 label 文本定位。");
    p["placeholder"] = str("可选：按 placeholder、aria-placeholder 或 data-placeholder 文本定位。");
    p["role"] = str("可选：按 ARIA 角色定位，例如 textbox、searchbox 或 combobox，可单独使用或与 name 一起使用。");
    p["name"] = str("可选的可访问名称，可单独使用或与 role 一起使用。");
    p["clear"] = boolean("先清空已有内容，默认 true。");
    p["submit"] = boolean("输入后按回车，默认 false。");
    out.push_back(make("@velquine.core:browser.type",
                       "向输入框、文本域或富文本编辑器（textbox、contenteditable、Slate、ProseMirror）输入文本；目标可"
                       "用 ref、selector、label、placeholder 或 role 与 name "
                       "指定；都不给时输入到当前焦点元素（activeElement）；clear=true 先清空，submit=true 之后按回车。",
                       std::move(p), {"text"}));
  }
  {
    json p;
    p["tabId"] = tab_id_property();
    p["key"] = str("按键名或组合键，例如 Enter、Escape、Tab、Backspace、ArrowDown、Meta+v、Control+a、Shift+Enter。");
    out.push_back(make(
        "@velquine.core:browser.press",
        "在焦点元素上按下按键或组合键，例如 Enter、Escape、Tab、Backspace、ArrowDown、Meta+v、Control+a、Shift+Enter。",
        std::move(p), {"key"}));
  }
  {
    json p;
    p["tabId"] = tab_id_property();
    p["files"] = json{{"type", "array"},
                      {"items", {{"type", "string"}}},
                      {"minItems", 1},
                      {"description", "要上传的文件：工作区相对路径，或工作区、共享资源目录内的绝对路径。"}};
    p["path"] = str("单个文件路径，files 的替代写法。");
    p["ref"] = str("可选，文件输入框或相关上传触发元素的 ref，例如 'e4'。");
    p["selector"] = str("可选，文件输入框的 CSS 选择器；省略时自动查找页面中的文件输入框。");
    p["triggerRef"] = str("可选，点击后打开原生文件选择器的按钮的 ref；给出触发元素即开启文件选择器拦截。");
    p["triggerSelector"] = str("可选，点击后打开原生文件选择器的按钮的 CSS 选择器。");
    p["triggerText"] = str("可选，点击后打开原生文件选择器的按钮的可见文本。");
    p["interceptFileChooser"] =
        boolean("可选，true 时启用 CDP Page.fileChooserOpened 拦截模式；给出触发元素时默认开启。");
    p["timeoutMs"] = integer("可选，等待文件选择器的毫秒数，默认 15000。", 500, 60000);
    out.push_back(make("@velquine.core:browser.upload",
                       "把工作区或共享资源目录中的本地文件放入页面的文件输入框（type=file 的 "
                       "input），或拦截点击触发元素后打开的原生文件选择器（CDP Page.fileChooserOpened）完成上传。",
                       std::move(p)));
  }
  {
    json p;
    p["tabId"] = tab_id_property();
    p["triggerRef"] = str("可选，要点击的元素的 ref，例如 'e5'。");
    p["triggerSelector"] = str("可选，要点击的元素的 CSS 选择器。");
    p["triggerText"] = str("可选，要点击的按钮或链接的可见文本。");
    p["url"] = str("可选，直接下载的地址；triggerRef、triggerSelector、triggerText 与 url 至少需要一个。");
    p["outputPath"] = str("可选，工作区相对的目标文件，例如 'downloads/report.pdf'。");
    p["outputDir"] = str("可选，工作区相对的目标文件夹，默认 'downloads'。");
    p["filename"] = str("可选，与 outputDir 一起使用的文件名，不能含路径分隔符或 '..'。");
    p["timeoutMs"] = integer("可选，等待下载的毫秒数，默认 60000。", 1000, 300000);
    out.push_back(make("@velquine.core:browser.download",
                       "通过点击触发元素或直接下载地址获取文件，按工作区路径沙箱检查目标位置后保存到工作区，返回 "
                       "path、workspacePath、mime、byteCount、sha256 与 filename。",
                       std::move(p)));
  }
  {
    json p;
    p["tabId"] = tab_id_property();
    json direction = str("down 默认 650px，up 为 -650px，top 与 bottom 滚动到两端。");
    direction["enum"] = json::array({"down", "up", "bottom", "top"});
    p["direction"] = std::move(direction);
    p["deltaY"] = number("滚动距离（CSS 像素），正数向下；可替代 direction。");
    p["deltaX"] = number("可选的水平距离，正数向右。");
    out.push_back(make("@velquine.core:browser.scroll",
                       "滚动当前页面；可用 direction（down、up、top、bottom）代替 deltaY；之后返回新出现的 "
                       "textPreview、scroll（scrollY、scrollHeight、clientHeight、hasMoreBelow）与可见元素。",
                       std::move(p)));
  }
  {
    json p;
    p["tabId"] = tab_id_property();
    json format = str("图片格式，默认 png。");
    format["enum"] = json::array({"png", "jpeg"});
    p["format"] = std::move(format);
    p["quality"] = integer("jpeg 质量，默认 85。", 1, 100);
    p["outputPath"] = str("可选，截图在工作区中的相对路径，例如 'shots/bili.png'，便于文件工具使用。");
    out.push_back(make("@velquine.core:browser.screenshot",
                       "截取当前页面并写入磁盘，返回文件路径、像素尺寸与字节数；base64 "
                       "数据不进入模型上下文；outputPath 可把截图直接放入当前工作区。",
                       std::move(p)));
  }
  {
    json p;
    p["tabId"] = tab_id_property();
    out.push_back(
        make("@velquine.core:browser.close", "关闭指定 tabId 或会话的活动标签页；重复调用是安全的。", std::move(p)));
  }
  {
    json p;
    json action =
        str("list 列出标签页（relay 下无需审批）；attach 经用户批准后绑定用户的外部标签页（仅 relay）；detach "
            "解除附着与租约（仅 relay）；activate 切换活动标签页；close 关闭标签页。");
    action["enum"] = json::array({"list", "activate", "close", "attach", "detach"});
    p["action"] = std::move(action);
    p["tabId"] = str("目标标签页 ID；action 为 activate、close 或 attach 时必填。");
    out.push_back(
        make("@velquine.core:browser.tabs",
             "管理内置或 relay 浏览器的标签页：列出全部标签页（list 无需审批，返回 "
             "tabId、connectionId、url、title、active）、附着外部标签页（attach "
             "会询问用户，批准后建立会话租约）、解除附着（detach）、切换活动标签页（activate）或关闭标签页（close）。",
             std::move(p), {"action"}));
  }
  return out;
}

}  // namespace vq::tool::browser_tools
