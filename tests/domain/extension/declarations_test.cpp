#include <gtest/gtest.h>

#include "common/json/strict.hpp"
#include "domain/extension/channel_spec.hpp"
#include "domain/extension/connector_spec.hpp"
#include "domain/extension/deliverable_template_spec.hpp"
#include "domain/extension/provider_driver_spec.hpp"
#include "domain/extension/renderer_spec.hpp"
#include "domain/extension/skill_spec.hpp"
#include "domain/extension/tool_spec.hpp"

namespace vq::extension {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;  // the text written back, or "error: " and the reader's message
};

// Reads a declaration from text, writes it back; a refusal gives its message. Whatever is
// accepted must read back equal from its own text and from its JSON value form.
template <class T>
std::string outcome(std::string_view input) {
  try {
    const T spec = json::from_text<T>(input);
    const std::string text = json::to_text(spec);
    EXPECT_EQ(json::from_text<T>(text), spec) << text;
    EXPECT_EQ(json::from_value<T>(json::to_value(spec)), spec) << text;
    EXPECT_EQ(json::to_value(spec), json::parse_value(text));
    return text;
  } catch (const json::Error& e) {
    return "error: " + e.message();
  }
}

template <class T>
void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome<T>(c.input), c.expected) << c.input;
}

TEST(ToolSpec, ReadAndWrite) {
  run_cases<ToolSpec>({
      {R"("plugins/echo.wasm")", R"("plugins/echo.wasm")"},
      {R"({"id":"echo","name":"echo","kind":{"type":"wasm","module_path":"plugins/echo.wasm"}})",
       R"("plugins/echo.wasm")"},
      {R"({"id":"t","name":"T","type":"CLI","command":"run.sh"})",
       R"({"id":"t","name":"T","kind":{"type":"cli","command":"run.sh"}})"},
      {R"({"id":"t","name":"T","type":"cli","command":"r","args":["-v"],"env":{"B":"2","A":"1"},"workingDir":"w"})",
       R"({"id":"t","name":"T","kind":{"type":"cli","command":"r","args":["-v"],"env":{"A":"1","B":"2"},"working_dir":"w"}})"},
      {R"({"id":"x","name":"A","type":"mcp"})", R"({"id":"x","name":"A","kind":{"type":"mcp","server_name":"A","command":""}})"},
      {R"({"id":"x","name":"A","kind":"mcp","serverName":"s","command":"npx","args":["a"]})",
       R"({"id":"x","name":"A","kind":{"type":"mcp","server_name":"s","command":"npx","args":["a"]}})"},
      {R"({"id":"t","name":"t","modulePath":"x.wasm","entryFunc":"run"})",
       R"({"id":"t","name":"t","kind":{"type":"wasm","module_path":"x.wasm","entry_func":"run"}})"},
      {R"({"id":"x","name":"x","path":"x.wasm"})", R"("x.wasm")"},
      {R"({"id":"t","name":"t","type":"Host","nameZh":"工具","nameEn":"Tool","description":"d"})",
       R"({"id":"t","name":"t","nameZh":"工具","nameEn":"Tool","description":"d","kind":{"type":"host"}})"},
      // "type" is consulted before "kind".
      {R"({"id":"t","name":"t","type":"wasm","kind":"cli","module_path":"m.wasm"})",
       R"({"id":"t","name":"t","kind":{"type":"wasm","module_path":"m.wasm"}})"},
      // Wrongly typed optional members take their defaults; the first present key decides.
      {R"({"id":"t","name":"t","type":"cli","command":"c","args":"-v","env":{"A":1}})",
       R"({"id":"t","name":"t","kind":{"type":"cli","command":"c"}})"},
      {R"({"id":"t","name":"t","type":"host","nameZh":5,"name_zh":"中","description":1})",
       R"({"id":"t","name":"t","kind":{"type":"host"}})"},
      {R"({"id":"t","name":"t","type":"host","parameters_schema":null})",
       R"({"id":"t","name":"t","kind":{"type":"host"},"parametersSchema":null})"},
      // A repeated key keeps its last value.
      {R"({"id":"a","id":"b","name":"n","type":"host"})", R"({"id":"b","name":"n","kind":{"type":"host"}})"},
      {R"({"id":"t","name":"t","path":5})", "error: missing 'type' or 'kind' discriminator in tool specification"},
      {R"({"id":"t","name":"t","kind":{"command":"x"}})",
       "error: missing 'type' or 'kind' discriminator in tool specification"},
      {R"({"id":"t","name":"t","type":"shell"})", "error: unsupported tool type: 'shell', expected cli, wasm, or mcp"},
      {R"({"id":"t","name":"t","type":"SHELL"})", "error: unsupported tool type: 'shell', expected cli, wasm, or mcp"},
      {R"({"name":"t","type":"shell"})", "error: missing field `id`"},
      {R"({"id":5,"name":"t","type":"host"})", "error: missing field `id`"},
      {R"({"id":"t","type":"host"})", "error: missing field `name`"},
      {"5", "error: invalid type: integer `5`, expected a string module path or a tool specification object"},
      {"true", "error: invalid type: boolean `true`, expected a string module path or a tool specification object"},
      {"null", "error: invalid type: null, expected a string module path or a tool specification object"},
      {"[]", "error: invalid type: sequence, expected a string module path or a tool specification object"},
  });
}

TEST(ToolSpec, FileStem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tools/echo.wasm", "echo"}, {".env", ".env"}, {"a.tar.gz", "a.tar"}, {"x", "x"},   {"a/b/", "b"},
      {"a/.", "a"},               {"", ""},         {"/", "/"},             {"a/..", "a/.."}, {"dir/a.", "a"}};
  for (const auto& [path, stem] : cases) EXPECT_EQ(declaration_file_stem(path), stem) << path;
}

TEST(SkillSpec, ReadAndWrite) {
  run_cases<SkillSpec>({
      {R"("skills/summarise.md")", R"("skills/summarise.md")"},
      {R"({"id":"summarise","name":"summarise","path":"skills/summarise.md"})", R"("skills/summarise.md")"},
      {R"({"tags":["a"],"knowledge_bases":[{"format":"md","sourcePath":"kb/a.md","name":"kb"}],"parametersSchema":{"type":"object"},"promptTemplate":"Do {x}","path":"p.md","description":"d","name":"N","id":"s"})",
       R"({"id":"s","name":"N","description":"d","path":"p.md","prompt_template":"Do {x}","parametersSchema":{"type":"object"},"knowledgeBases":[{"name":"kb","path":"kb/a.md","format":"md"}],"tags":["a"]})"},
      {R"({"id":"s","name":"s","prompt_template":"p","parameters_schema":null,"description":null})",
       R"({"id":"s","name":"s","prompt_template":"p"})"},
      {R"({"id":"s","name":"s","knowledgeBases":[["kb"]]})", R"({"id":"s","name":"s","knowledgeBases":[{"name":"kb"}]})"},
      {R"({"id":"s","name":"s","knowledgeBases":[[]]})",
       "error: invalid length 0, expected struct KnowledgeBaseSpec with 4 elements"},
      {R"({"id":"s","name":"s","promptTemplate":"a","prompt_template":"b"})", "error: duplicate field `prompt_template`"},
      {R"({"id":"s","name":"s","knowledge_bases":[],"knowledgeBases":[]})", "error: duplicate field `knowledge_bases`"},
      {R"({"id":"s","path":"p"})", "error: missing field `name`"},
      {R"({"id":"s","name":"s","tags":null})", "error: invalid type: null, expected a sequence"},
      {R"({"id":"s","name":"s","prompt_template":null})", "error: invalid type: null, expected a string"},
      {"5", "error: invalid type: integer `5`, expected a string relative path or a skill specification object"},
      {R"(["s","s"])", "error: invalid type: sequence, expected a string relative path or a skill specification object"},
  });
}

TEST(ProviderDriverSpec, ReadAndWrite) {
  run_cases<ProviderDriverSpec>({
      {"{}", R"({"id":"","driverKey":"","name":"","defaultBaseUrl":"","fixedBaseUrl":false,"defaultProtocols":[],"capabilities":[]})"},
      {R"({"driver_key":"acme","isLocal":false,"selfConfiguredModels":null})",
       R"({"id":"","driverKey":"","name":"","defaultBaseUrl":"","fixedBaseUrl":false,"defaultProtocols":[],"isLocal":false,"capabilities":[]})"},
      {R"({"presetModels":[],"uiPanel":{"entry":"p.html","apiVersion":1},"inferTool":"infer","driverKey":"k"})",
       R"({"id":"","driverKey":"k","name":"","defaultBaseUrl":"","fixedBaseUrl":false,"defaultProtocols":[],"capabilities":[],"inferTool":"infer","uiPanel":{"entry":"p.html","apiVersion":1,"actions":[]}})"},
      {R"({"presetModels":[{"id":"m"},"plain",3],"uiPanel":["p.html",1]})",
       R"({"id":"","driverKey":"","name":"","defaultBaseUrl":"","fixedBaseUrl":false,"defaultProtocols":[],"capabilities":[],"uiPanel":{"entry":"p.html","apiVersion":1,"actions":[]},"presetModels":[{"id":"m"},"plain",3]})"},
      {R"({"uiPanel":{"entry":"p.html"}})", "error: missing field `apiVersion`"},
      {R"({"uiPanel":{"entry":"p.html","apiVersion":-1}})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"uiPanel":{"entry":"p.html","apiVersion":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"uiPanel":["p.html"]})", "error: invalid length 1, expected struct ProviderDriverUiPanel with 3 elements"},
      {R"({"driverKey":"a","driverKey":"b"})", "error: duplicate field `driverKey`"},
      {R"({"driverKey":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "error: invalid type: null, expected a string"},
  });
}

TEST(RendererSpec, ReadAndWrite) {
  run_cases<RendererSpec>({
      {R"({"id":"r","title":"R","surface":"native-webview","placements":["sidebar","window"],"entry":null})",
       R"({"id":"r","title":"R","surface":"native-webview","placements":["sidebar","window"],"match":{}})"},
      {R"({"permissions":["p"],"allowedTools":["t"],"match":{"mimePrefixes":["image/"],"schemes":[]},"defaultPlacement":"drawer-tab","placements":["drawer-tab","message-block"],"entry":"v/i.html","surface":"sandbox-frame","icon":"i","titleZh":"渲染","title":"R","id":"r"})",
       R"({"id":"r","title":"R","titleZh":"渲染","icon":"i","surface":"sandbox-frame","entry":"v/i.html","placements":["drawer-tab","message-block"],"defaultPlacement":"drawer-tab","match":{"mimePrefixes":["image/"]},"allowedTools":["t"],"permissions":["p"]})"},
      {R"({"id":"r","title":"R","surface":"sandbox-frame","placements":[]})",
       R"({"id":"r","title":"R","surface":"sandbox-frame","placements":[],"match":{}})"},
      {R"(["r","R",null,null,"sandbox-frame",null,["window"]])",
       R"({"id":"r","title":"R","surface":"sandbox-frame","placements":["window"],"match":{}})"},
      {R"(["r","R",null,null,"sandbox-frame",null])", "error: invalid length 6, expected struct RendererSpec with 11 elements"},
      {R"({"id":"r","title":"R","surface":"iframe","placements":[]})",
       "error: unknown variant `iframe`, expected `sandbox-frame` or `native-webview`"},
      {R"({"id":"r","title":"R","surface":"sandbox-frame","placements":["Sidebar"]})",
       "error: unknown variant `Sidebar`, expected one of `drawer-tab`, `sidebar`, `message-block`, `window`"},
      {R"({"id":"r","title":"R","surface":"sandbox-frame"})", "error: missing field `placements`"},
      {R"({"id":"r","placements":[]})", "error: missing field `title`"},
      {R"({"id":"r","title":"R","surface":"sandbox-frame","placements":[],"match":null})",
       "error: invalid type: null, expected struct RendererMatchRule"},
      {R"({"id":"r","id":"s"})", "error: duplicate field `id`"},
  });
}

TEST(ConnectorSpec, ReadAndWrite) {
  run_cases<ConnectorSpec>({
      {R"({"id":"c","name":"C"})", R"({"id":"c","name":"C","provider":"","host":{},"agent":{}})"},
      {R"({"id":"c","name":"C","provider":"slack","description":"d","host":{"tools":["plugins/bridge.wasm"],"wasmModule":null,"inboundEvents":["msg"],"streamSinkEvent":"out","loadInstancesTool":"load"},"agent":{"skills":["s/a.md"]}})",
       R"({"id":"c","name":"C","provider":"slack","description":"d","host":{"tools":["plugins/bridge.wasm"],"loadInstancesTool":"load","inboundEvents":["msg"],"streamSinkEvent":"out"},"agent":{"skills":["s/a.md"]}})"},
      {R"(["c","C"])", R"({"id":"c","name":"C","provider":"","host":{},"agent":{}})"},
      {R"(["c"])", "error: invalid length 1, expected struct ConnectorSpec with 6 elements"},
      {R"({"id":"c","name":"C","host":null})", "error: invalid type: null, expected struct ConnectorHostSpec"},
      {R"({"id":"c"})", "error: missing field `name`"},
      {R"({"id":"c","name":"C","agent":{"tools":[{"id":"t","name":"t","type":"ftp"}]}})",
       "error: unsupported tool type: 'ftp', expected cli, wasm, or mcp"},
  });
}

TEST(ChannelSpecs, ReadAndWrite) {
  run_cases<EventChannelSpec>({
      {R"({"id":"e","name":"E","kind":"push","config":{}})", R"({"id":"e","name":"E","event_type":"push"})"},
      {R"({"id":"e","name":"E","eventType":"push","source":"s","filter":null,"config":{"b":[1,{"x":null}],"a":2.5}})",
       R"({"id":"e","name":"E","event_type":"push","source":"s","config":{"a":2.5,"b":[1,{"x":null}]}})"},
      {R"({"id":"e","name":"E","eventType":"a","event_type":"b"})", "error: duplicate field `event_type`"},
      {R"({"id":"e","name":"E","event_type":"a","config":null})", "error: invalid type: null, expected a map"},
      {R"({"id":"e","name":"E"})", "error: missing field `event_type`"},
      {R"(["e","E"])", "error: invalid length 2, expected struct EventChannelSpec with 7 elements"},
  });
  run_cases<MessageChannelSpec>({
      {R"({"id":"m","name":"M","provider":""})", R"({"id":"m","name":"M","provider":"","bidirectional":false})"},
      {R"({"id":"m","name":"M","provider":"p","webhookUrl":"https://h","appId":"i","appSecret":"s","supportedMessageTypes":[],"bidirectional":true})",
       R"({"id":"m","name":"M","provider":"p","webhook_url":"https://h","app_id":"i","app_secret":"s","bidirectional":true})"},
      {R"({"id":"m","name":"M","provider":"p","supported_message_types":["text"],"config":{"k":"v"}})",
       R"({"id":"m","name":"M","provider":"p","config":{"k":"v"},"supported_message_types":["text"],"bidirectional":false})"},
      {R"({"id":"m","name":"M"})", "error: missing field `provider`"},
      {R"({"id":"m","name":"M","provider":"p","appId":"a","app_id":"b"})", "error: duplicate field `app_id`"},
      {R"({"id":"m","name":"M","provider":"p","bidirectional":null})", "error: invalid type: null, expected a boolean"},
      {R"(["m"])", "error: invalid length 1, expected struct MessageChannelSpec with 10 elements"},
  });
}

TEST(DeliverableTemplateSpec, ReadAndWrite) {
  run_cases<DeliverableTemplateSpec>({
      {R"({"id":"d","name":"D","format":"docx","path":"t/a.docx","variables":[]})",
       R"({"id":"d","name":"D","format":"docx","template_file":"t/a.docx"})"},
      {R"({"id":"d","name":"D","format":"","templateFile":"f","description":"x","variables":[{"name":"v"},["w"],{"name":"u","required":true,"defaultValue":"z"}]})",
       R"({"id":"d","name":"D","format":"","template_file":"f","description":"x","variables":[{"name":"v","required":false},{"name":"w","required":false},{"name":"u","required":true,"default_value":"z"}]})"},
      {R"({"id":"d","name":"D","template_file":"f"})", "error: missing field `format`"},
      {R"({"id":"d","name":"D","format":"f","path":"a","templateFile":"b"})", "error: duplicate field `template_file`"},
      {R"({"id":"d","name":"D","format":"f","path":"a","variables":[{"name":"v","defaultValue":"a","default_value":"b"}]})",
       "error: duplicate field `default_value`"},
      {R"({"id":"d","name":"D","format":"f","path":"a","variables":[[]]})",
       "error: invalid length 0, expected struct TemplateVariableSpec with 4 elements"},
      {R"(["d","D","f"])", "error: invalid length 3, expected struct DeliverableTemplateSpec with 6 elements"},
  });
}

}  // namespace
}  // namespace vq::extension
