#include "module_text.hpp"

#include <fmt/format.h>

#include <string>

#include "taluvo/core/records/control_plane_contract/routes.hpp"

namespace taluvo::contractgen {

namespace c = core::contract;

namespace {

// Shapes of the contract records as the web UI sees them. They mirror the records in
// taluvo-core's contract headers; keep both in step.
constexpr std::string_view kChat = R"(export type ChatMode = "new" | "resume";

export interface ChatRequest {
  prompt: string;
  thread_id: string;
  turn_id: string;
  mode: ChatMode;
}

export type ChatTerminal = "completed" | "cancelled" | "failed" | "unconfirmed" | "turn_limit";

export type ChatEvent = { version: 1; turn_id: string } & (
  | { type: "started"; silo: string; caller: string; origin: "browser" | "delegate" | "operator" | "channel" }
  | { type: "gap"; missed: number }
  | { type: "tool_progress"; tool_call_id: string; text: string }
  | { type: "accepted" }
  | { type: "text"; text: string }
  | { type: "tool"; id: string; title: string | null; status: string | null; input: unknown; output: unknown }
  | { type: "terminal"; outcome: ChatTerminal; continuation_available: boolean; message: string | null }
);

)";

constexpr std::string_view kSessions = R"(
export interface SessionSummary {
  id: string;
  title: string;
  updated_at: string;
  message_count?: number;
  named?: boolean;
}

export interface ThreadSession {
  session_id: string;
}

export interface SessionTranscript {
  id: string;
  title: string;
  updated_at: string;
  skipped: number;
  messages: TranscriptMessage[];
}

export type TranscriptRole = "user" | "agent";

export interface TranscriptMessage {
  role: TranscriptRole;
  parts: TranscriptPart[];
}

export type TranscriptPart =
  | { type: "text"; text: string }
  | { type: "thinking"; text: string }
  | { type: "tool_call"; id: string; name: string; arguments: unknown; output: string | null; failed: boolean };

export type SandboxStatus =
  | "NotCreated"
  | "Created"
  | "Running"
  | "Starting"
  | "Stopped"
  | "Unknown"
  | { Error: string }
  | { Paused: { reason: string } }
  | "DaemonUnavailable";

export type EngineStatus = "Starting" | "Running" | "Unavailable";

export type RuntimeStatus = "ready" | "downloading" | "extracting" | "failed" | "unavailable";

export type SiloEngine = "host";

// Which agent binary a silo runs. Independent of SiloEngine, which selects the
// chassis the process runs on — either runtime can run on either engine.
export type AgentRuntime = "openclaw" | "goose";

export type SiloRoutingMode =
  | "TaluvoCloud"
  | "DirectAnthropic"
  | "DirectOpenAI"
  | "DirectGoogle"
  | "DirectOpenRouter"
  | "Ollama"
  | "Omlx"
  | "Unknown";

export type ActionablePath =
  | "ProvideProviderKey"
  | "CloudLogin"
  | "InstallOllama"
  | "StartOllama"
  | "InstallOmlx"
  | "InstallOmlxModel";

export interface OllamaStatus {
  connected: boolean;
  version: string | null;
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
}

export interface SiloCapabilities {
  can_delete: boolean;
  can_open_dashboard: boolean;
  can_chat?: boolean;
  has_runtime?: boolean;
}

export interface SandboxInfo {
  name: string;
  status: SandboxStatus;
  instance_id?: string | null;
  health: string | null;
  uptime_secs: number | null;
  dashboard_url: string | null;
  engine: SiloEngine | null;
  developer_shell?: boolean | null;
  capabilities: SiloCapabilities;
}

export interface StatusResponse {
  installation_id?: string;
  sandboxes: SandboxInfo[];
  engine_status: EngineStatus;
  engine_available: boolean;
  host_engine_available: boolean;
  runtime_status: RuntimeStatus;
  runtime_status_detail?: string | null;
  ollama: OllamaStatus;
  update_available: UpdateInfo | null;
  approval_gate_mode?: string | null;
  app_version?: string;
}

export interface PreflightResponse {
  ready: boolean;
  available_routes: SiloRoutingMode[];
  preferred_route: SiloRoutingMode | null;
  actionable_paths: ActionablePath[];
}

export interface PreflightStatusResponse extends PreflightResponse {
  omlx_available: boolean;
  omlx_url?: string;
}

export interface SiloPromptRequest {
  prompt: string;
  // A caller-chosen thread name the host maps to the agent's own session.
  // Absent continues this caller's single ongoing conversation with the silo.
  thread_id?: string | null;
  // Absent means the host itself. Two callers are two conversations.
  caller?: string | null;
  // Absent means no. The host surface includes deleting silos and running shells.
  host_tools?: boolean | null;
  // Seconds of SILENCE, not a total budget. Any frame from the agent resets it,
  // so a turn that keeps working is never abandoned however long it runs, and one
  // that goes quiet for the whole window is abandoned however briefly it has.
)";

// After the inactivity comment's "Absent takes the host default of N".
constexpr std::string_view kPromptTail =
    R"(  // seconds. What bounds the agent's work inside a turn is its turn budget, set
  // on the launch where the agent cannot raise it.
  inactivity_timeout_seconds?: number;
}

// A turn that reached the agent and failed is reported here, not as an HTTP
// error: the caller asked for a conversation and got one.
export type SiloPromptTerminal =
  | { kind: "turn_concluded"; stop_reason: string }
  | { kind: "failed"; message: string };

export interface SiloPromptOutcome {
  text: string;
  session_id: string;
  terminal: SiloPromptTerminal;
}

export interface SiloRequest {
  name: string;
  engine?: SiloEngine | null;
  runtime?: AgentRuntime | null;
  cloud?: boolean | null;
  provider?: string | null;
  api_key?: string | null;
  // Create-time only, and absent means no. Records the host-owned `host-tools`
  // marker, so this silo's turns reach the host tool surface without any caller
  // asking per prompt. There is no endpoint to change it afterwards.
  host_tools?: boolean | null;
}

export interface SiloCreateRequest extends SiloRequest {
  agent?: AgentIdentity;
  creation_id?: string;
}

export const SILO_CREATION_ROUTE = "/api/silos/{name}/creation/{creation_id}" as const;
export const AGENT_CATALOGUE_ROUTE = "/api/agents/catalogue" as const;

export interface AgentCatalogueView {
  context: { engine: SiloEngine; runtime: AgentRuntime; routing_mode: SiloRoutingMode | null };
  options: AgentChoice[];
  default_identity: AgentIdentity | null;
  refusal: string | null;
}

export interface CreationReceipt {
  name: string;
  creation_id: string;
  state: "absent" | "in_progress" | "incomplete" | "ready";
  agent: AgentIdentity | null;
  request: SiloCreateRequest | null;
  reason: string | null;
}

export interface SiloConfigRequest {
  name: string;
  profile?: string | null;
  routing_mode?: string | null;
  inference_model?: string | null;
  developer_shell?: boolean | null;
}

export const SILO_AGENT_SETTINGS_ROUTE = "/api/silos/{name}/agent-settings" as const;
export const SILO_SANDBOX_SETTINGS_ROUTE = "/api/silos/{name}/sandbox-settings" as const;

export type SandboxPosture = "enforce" | "off";

export interface SandboxUpdate {
  expected_revision: string;
  desired: SandboxPosture;
}

export interface SandboxView {
  silo_name: string;
  revision: string;
  desired: SandboxPosture;
  effective: SandboxPosture | null;
  activation: "active" | "next_start" | "restart_required" | "unknown";
  effective_reason: "debug_override" | null;
  supported: boolean;
  can_save: boolean;
  refusal: string | null;
  rules?: SandboxRuleEnforcement[];
}

export interface SandboxRuleEnforcement {
  rule: string;
  enforced: boolean;
  mechanisms: string[];
  missing?: string;
}

export interface AgentIdentity {
  id: string;
  version: string;
  sha256: string;
}

export type IdentityAction =
  | { kind: "keep" }
  | { kind: "select"; identity: AgentIdentity };

export interface SettingsOverrides {
  route?: string | null;
  model_by_route: Record<string, string>;
  max_turns?: number | null;
  context_limit?: number | null;
  subagent_turns?: number | null;
  extensions: Record<string, boolean>;
  tool_filters: Record<string, string[]>;
  developer_shell?: boolean | null;
  may_delegate?: boolean | null;
}

export interface SettingsUpdate {
  expected_revision: string;
  identity_action: IdentityAction;
  overrides: SettingsOverrides;
}

export interface AgentChoice {
  kind: string;
  identity: AgentIdentity | null;
  title: string;
  instructions: string;
}

export interface ControlValues {
  route: string;
  model_by_route: Record<string, string>;
  max_turns: number;
  context_limit: number;
  subagent_turns: number;
  extensions: Record<string, boolean>;
  tool_filters: Record<string, string[]>;
  developer_shell: boolean;
  may_delegate: boolean;
  scheduler: boolean;
  code_execution: boolean;
}

export interface SettingsView {
  silo_name: string;
  revision: string;
  current: AgentChoice;
  options: AgentChoice[];
  defaults: ControlValues;
  choice_defaults: Record<string, Record<string, ControlValues>>;
  overrides: SettingsOverrides;
  resolved: ControlValues;
  effective: ControlValues | null;
  models: Record<string, string[]>;
  model_errors: Record<string, string>;
  activation: string;
  can_save: boolean;
  refusal: string | null;
}

export interface ConfigureProviderRequest {
  name: string;
  provider: string;
  api_key?: string | null;
}

export interface CreateError {
  error: string;
  preflight: PreflightResponse | null;
}

)";

constexpr std::string_view kTerminals =
    R"(export type TerminalProgram = "claude_code" | "codex" | "antigravity" | "goose" | "copilot";

export interface CreateTerminalRequest {
  program: TerminalProgram;
  cwd?: string | null;
  name?: string | null;
  cols?: number | null;
  rows?: number | null;
}

)";

constexpr std::string_view kTerminalShapes = R"(export interface CreateShellRequest {
  silo: string;
  cols?: number | null;
  rows?: number | null;
}

export type TerminalLifecycleState = "live" | "finished" | "unknown";

export interface TerminalSummary {
  id: string;
  name: string | null;
  program: TerminalProgram | null;
  argv: string[];
  cwd: string;
  state: TerminalLifecycleState;
  cols: number;
  rows: number;
  title: string;
  parent: string | null;
  exit_code: number | null;
}

export interface TerminalTicketResponse {
  ticket: string;
  terminal_id: string;
  ws_path: string;
  expires_in_secs: number;
}

)";

constexpr std::string_view kTerminalState =
    R"(export type DetectedTerminalState = "working" | "blocked" | "idle" | "unknown";

export interface TerminalStateEvent {
  title?: string;
  version: 1;
  terminal_id: string;
  state: DetectedTerminalState;
  pending_messages: number;
}

)";

constexpr std::string_view kTerminalSend = R"(export interface OperatorTerminalSendRequest {
  text: string;
  immediate?: boolean | null;
}

export interface OperatorTerminalSendResponse {
  terminal_id: string;
  status: "delivered" | "queued";
  delivered: boolean;
  pending_messages: number;
}

)";

constexpr std::string_view kTerminalEnding = R"(export interface TerminalEndingResponse {
  terminal_id: string;
  exit_code: number | null;
  reason?: string | null;
  output: string;
}

export interface TerminalErrorResponse {
  error: string;
  message: string;
  start_command?: string;
  session?: string;
}

)";

constexpr std::string_view kLayout = R"(export interface LayoutDocResponse {
  value: unknown;
  version: number;
}

export interface LayoutDocPutRequest {
  value: unknown;
  version: number;
}

export interface LayoutDocPutResponse {
  version: number;
}

export interface LayoutDocConflictResponse {
  error: "conflict";
  message: string;
  value: unknown;
  version: number;
}

)";

constexpr std::string_view kHarnessInstall = R"(export interface HarnessInstallOffer {
  vendor: string;
  command: string;
}

export interface HarnessDetection {
  harness: TerminalProgram;
  found: boolean;
  path: string | null;
  version: string | null;
  install?: HarnessInstallOffer | null;
}

export type HarnessInstallState = "none" | "running" | "succeeded" | "failed";

export interface HarnessInstallStatusResponse {
  harness: TerminalProgram;
  state: HarnessInstallState;
  exit_code: number | null;
  output: string;
}

)";

constexpr std::string_view kHarnessAgents = R"(export interface HarnessAgentsChangedEvent {
  type: "changed";
  reason?: string;
}

export type AgentView = "terminal" | "chat";

export interface CreateHarnessAgentRequest {
  name?: string;
  harness: TerminalProgram;
  view?: AgentView;
  cols?: number | null;
  rows?: number | null;
  silo?: string | null;
  create_folder?: boolean;
}

export type AgentKind = "harness" | "local";

export interface HarnessAgentSummary {
  parent?: string | null;
  name: string;
  kind?: AgentKind;
  harness?: TerminalProgram | null;
  folder: string;
  terminal_id: string | null;
  created_at_ms: number;
  live: boolean;
  silo?: string | null;
  folder_missing?: boolean;
}

export interface RepointHarnessAgentRequest {
  silo: string;
}

export type HarnessAgentOpenOutcome = "started" | "reattached" | "resumed" | "started_fresh";

export interface HarnessAgentOpenResponse {
  agent: HarnessAgentSummary;
  terminal?: TerminalSummary;
  outcome: HarnessAgentOpenOutcome;
  note?: string;
}

)";

constexpr std::string_view kMemoryAndRest =
    R"(export type MemoryPressure = "normal" | "elevated" | "critical" | "unknown";

export interface AgentMemoryEntry {
  name: string;
  silo?: string;
  memory_bytes: number | null;
  idle_ms: number | null;
}

export interface AgentMemoryResponse {
  pressure: MemoryPressure;
  agents: AgentMemoryEntry[];
}

export const SILO_LLM_ENDPOINT_ROUTE = '/api/silos/{name}/llm-endpoint' as const;

export type EndpointLocalityOverride = 'remote' | 'another_mac';

export type EndpointDataLabel = 'this_mac' | 'another_mac' | 'leaves_your_macs';

export interface FolderLlmEndpointView {
  configured: boolean;
  address: string;
  normalised_base_url: string;
  is_loopback: boolean;
  locality_override: EndpointLocalityOverride | null;
  data_label: EndpointDataLabel;
  data_label_text: string;
  has_api_key: boolean;
  applies: boolean;
}

export interface FolderLlmEndpointUpsertRequest {
  address: string;
  locality_override?: EndpointLocalityOverride | null;
  api_key?: string | null;
  clear_api_key?: boolean;
}

export const GATEWAY_SETTING_ROUTE = '/api/gateway-setting' as const;
export const SILO_GATEWAY_SETTING_ROUTE = '/api/silos/{name}/gateway-setting' as const;

export type GatewaySettingSource = 'folder' | 'workspace' | 'tenant' | 'agent' | 'default';

export interface GatewaySettingView {
  value: boolean | null;
  effective: boolean;
  source: GatewaySettingSource;
}

export interface GatewaySettingUpdateRequest {
  enabled: boolean | null;
}

export const SILO_RENAME_ROUTE = '/api/silos/{name}/rename' as const;
export const HARNESS_AGENT_RENAME_ROUTE = '/api/harness-agents/{name}/rename' as const;

export interface RenameSiloRequest {
  name: string;
}

export interface RenameSiloResponse {
  old_name: string;
  name: string;
  repointed_agents: string[];
}

export interface RenameHarnessAgentRequest {
  name: string;
}

export const PAGE_EVENTS_TICKET_ROUTE = '/api/events/tickets' as const;
export const PAGE_EVENTS_WS_ROUTE = '/ws/events' as const;

export interface PageEventsTicketResponse {
  ticket: string;
}

export type PageEventsClientMessage =
  | { type: 'subscribe_agents'; generation: number }
  | { type: 'unsubscribe_agents' }
  | { type: 'subscribe_terminal'; terminal_id: string; generation: number }
  | { type: 'unsubscribe_terminal'; terminal_id: string }
  | { type: 'subscribe_chat'; silo: string; generation: number }
  | { type: 'unsubscribe_chat'; silo: string };

export type PageEventCloseReason = 'not_found' | 'ended' | 'unsupported' | 'unavailable' | 'limit';

export type PageEventSource =
  | { kind: 'agents' }
  | { kind: 'terminal'; terminal_id: string }
  | { kind: 'chat'; silo: string };

export type PageEventsServerMessage =
  | { type: 'ready'; version: 1 }
  | { type: 'heartbeat' }
  | { type: 'subscribed'; source: PageEventSource; generation: number }
  | { type: 'agents_changed'; reason: string; generation: number }
  | { type: 'terminal_state'; event: TerminalStateEvent; generation: number }
  | { type: 'terminal_closed'; terminal_id: string; reason: PageEventCloseReason; generation: number }
  | { type: 'chat_event'; silo: string; event: ChatEvent; generation: number }
  | { type: 'chat_closed'; silo: string; reason: PageEventCloseReason; generation: number };

export interface OutsideSessionSummary {
  name: string;
  connected: boolean;
}

export interface ConnectOutsideSessionRequest {
  name: string;
  client?: string | null;
  create_if_missing?: boolean;
}

export interface ConnectOutsideSessionResponse {
  session: OutsideSessionSummary;
  key_path: string;
  env_var: string;
  client_updated: string | null;
}

export const SILO_MCP_SERVERS_ROUTE = '/api/silos/{name}/mcp-servers' as const;
export const SILO_MCP_SERVER_ROUTE = '/api/silos/{name}/mcp-servers/{server}' as const;
export const PROFILE_MCP_SERVERS_ROUTE = '/api/profiles/{profile}/mcp-servers' as const;
export const PROFILE_MCP_SERVER_ROUTE = '/api/profiles/{profile}/mcp-servers/{server}' as const;

export type McpSecretScope = { kind: 'silo' | 'profile'; name: string };

export type RemoteMcpTransport = { kind: 'streamable_http' | 'sse' };

export interface RemoteAuthHeader {
  header_name: string;
  prefix: string | null;
  secret_key: string;
}

export type McpTransportSpec =
  | { kind: 'stdio'; command: string; args: string[]; env: Record<string, string>; secret_env_keys: string[] }
  | { kind: 'remote'; url: string; transport: RemoteMcpTransport; auth_header: RemoteAuthHeader | null };

export interface McpServerSpec {
  name: string;
  enabled: boolean;
  transport: McpTransportSpec;
}

export interface McpServerSummary {
  spec: McpServerSpec;
  has_secret: boolean;
  secret_keys_set: string[];
  inherited_from_profile: string | null;
  unsandboxed_host: boolean;
  needs_gateway: boolean;
}

export interface McpServerPresetView {
  id: string;
  display_name: string;
  description: string;
  unsandboxed_host: boolean;
  secret_label: string | null;
  spec: McpServerSpec;
}

export interface McpServerListView {
  scope: McpSecretScope;
  servers: McpServerSummary[];
  presets: McpServerPresetView[];
  unsandboxed_stdio_notice: string;
}

export interface McpServerUpsertRequest {
  spec: McpServerSpec;
  secrets: Record<string, string>;
  clear_secrets: string[];
}
)";

std::string route(std::string_view name, std::string_view value) {
  return fmt::format("export const {} = \"{}\" as const;\n", name, value);
}

std::string api(std::string_view relative) {
  return std::string(c::API_PREFIX) + std::string(relative);
}

}  // namespace

std::string control_plane_module(std::string_view source_path) {
  std::string m;
  m += fmt::format("// AUTO-GENERATED by {}.\n// Do not edit by hand.\n\n", source_path);
  m += fmt::format("export const MANAGEMENT_PORT = {} as const;\n", c::MANAGEMENT_PORT);
  m += fmt::format("export const MANAGEMENT_ORIGIN = \"http://localhost:{}\" as const;\n\n",
                   c::MANAGEMENT_PORT);
  m += fmt::format("export const MCP_PORTS = [{}, {}, {}] as const;\n", c::MCP_PORTS[0],
                   c::MCP_PORTS[1], c::MCP_PORTS[2]);
  m += fmt::format("export const MCP_BIND_ADDR = \"{}\" as const;\n\n", c::MCP_BIND_ADDR);

  const std::pair<std::string_view, std::string> routes[] = {
      {"status", std::string(c::STATUS_ROUTE)},
      {"siloCreate", std::string(c::SILO_CREATE_ROUTE)},
      {"siloStart", std::string(c::SILO_START_ROUTE)},
      {"siloConfig", std::string(c::SILO_CONFIG_ROUTE)},
      {"siloStop", std::string(c::SILO_STOP_ROUTE)},
      {"siloDelete", std::string(c::SILO_DELETE_ROUTE)},
      {"siloConfigureProvider", std::string(c::SILO_CONFIGURE_PROVIDER_ROUTE)},
      {"siloPreflight", std::string(c::SILO_PREFLIGHT_ROUTE)},
      {"siloPrompt", std::string(c::SILO_PROMPT_ROUTE)},
      {"siloSessions", std::string(c::SILO_SESSIONS_ROUTE)},
      {"siloSession", std::string(c::SILO_SESSION_ROUTE)},
      {"authCloudSession", std::string(c::AUTH_CLOUD_SESSION_ROUTE)},
      {"authCloudSessionValidate", std::string(c::AUTH_CLOUD_SESSION_VALIDATE_ROUTE)},
      {"compliance", std::string(c::COMPLIANCE_ROUTE)},
      {"mcpClients", api(c::MCP_CLIENTS_ROUTE)},
      {"mcpClientPreview", api(c::MCP_CLIENT_PREVIEW_ROUTE)},
      {"mcpClientApply", api(c::MCP_CLIENT_APPLY_ROUTE)},
      {"terminals", std::string(c::TERMINALS_ROUTE)},
      {"terminalKill", std::string(c::TERMINAL_KILL_ROUTE)},
      {"terminalTicket", std::string(c::TERMINAL_TICKET_ROUTE)},
      {"terminalState", std::string(c::TERMINAL_STATE_WATCH_ROUTE)},
      {"terminalSend", std::string(c::TERMINAL_SEND_ROUTE)},
      {"terminalShell", std::string(c::TERMINAL_SHELL_ROUTE)},
      {"layoutDoc", std::string(c::LAYOUT_DOC_ROUTE)},
      {"agentMemory", std::string(c::AGENT_MEMORY_ROUTE)},
  };
  m += "export const CONTROL_PLANE_ROUTES = {\n";
  for (const auto& [key, value] : routes) m += fmt::format("  {}: \"{}\",\n", key, value);
  m += "} as const;\n\n";

  m += kChat;
  m += route("CHAT_TURNS_ROUTE", api(c::CHAT_TURNS_ROUTE));
  m += route("CHAT_CANCEL_ROUTE", api(c::CHAT_CANCEL_ROUTE));
  m += route("CHAT_WATCH_ROUTE", api(c::CHAT_WATCH_ROUTE));
  m += route("SILO_SESSIONS_ROUTE", c::SILO_SESSIONS_ROUTE);
  m += route("SILO_SESSION_ROUTE", c::SILO_SESSION_ROUTE);
  m += route("SILO_THREAD_SESSION_ROUTE", c::SILO_THREAD_SESSION_ROUTE);
  m += kSessions;
  m +=
      fmt::format("  // Absent takes the host default of {}\n", c::DEFAULT_INACTIVITY_TIMEOUT_SECS);
  m += kPromptTail;
  m += route("TERMINALS_ROUTE", c::TERMINALS_ROUTE);
  m += route("TERMINAL_KILL_ROUTE", c::TERMINAL_KILL_ROUTE);
  m += route("TERMINAL_TICKET_ROUTE", c::TERMINAL_TICKET_ROUTE);
  m += route("TERMINAL_WS_ROUTE", c::TERMINAL_WS_ROUTE);
  m += fmt::format("export const TERMINAL_TICKET_TTL_SECS = {} as const;\n\n",
                   c::TERMINAL_TICKET_TTL_SECS);
  m += kTerminals;
  m += route("TERMINAL_SHELL_ROUTE", c::TERMINAL_SHELL_ROUTE);
  m += '\n';
  m += kTerminalShapes;
  m += route("TERMINAL_STATE_WATCH_ROUTE", c::TERMINAL_STATE_WATCH_ROUTE);
  m += '\n';
  m += kTerminalState;
  m += route("TERMINAL_SEND_ROUTE", c::TERMINAL_SEND_ROUTE);
  m += '\n';
  m += kTerminalSend;
  m += route("TERMINAL_ENDING_ROUTE", c::TERMINAL_ENDING_ROUTE);
  m += '\n';
  m += kTerminalEnding;
  m += route("LAYOUT_DOC_ROUTE", c::LAYOUT_DOC_ROUTE);
  m += '\n';
  m += kLayout;
  m += route("HARNESS_DETECTION_ROUTE", c::HARNESS_DETECTION_ROUTE);
  m += route("HARNESS_INSTALL_ROUTE", c::HARNESS_INSTALL_ROUTE);
  m += '\n';
  m += kHarnessInstall;
  m += route("HARNESS_AGENTS_ROUTE", c::HARNESS_AGENTS_ROUTE);
  m += route("HARNESS_AGENT_ROUTE", c::HARNESS_AGENT_ROUTE);
  m += route("HARNESS_AGENT_OPEN_ROUTE", c::HARNESS_AGENT_OPEN_ROUTE);
  m += route("HARNESS_AGENTS_EVENTS_ROUTE", c::HARNESS_AGENTS_EVENTS_ROUTE);
  m += '\n';
  m += kHarnessAgents;
  m += route("AGENT_MEMORY_ROUTE", c::AGENT_MEMORY_ROUTE);
  m += '\n';
  m += kMemoryAndRest;
  return m;
}

}  // namespace taluvo::contractgen
