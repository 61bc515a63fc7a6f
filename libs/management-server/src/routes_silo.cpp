// Silo create and creation inspection, start, stop, configuration, logs and prompt.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "routes.hpp"
#include "routes_silo_support.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/control_plane_contract/silo_config.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/routes_status.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/net/query.hpp"
#include "taluvo/orchestrator/markers.hpp"

namespace taluvo::management_server::routes {

namespace {

namespace json = base::json;
namespace creation = core::silo_creation;
using silo_support::resolve_name;
using silo_support::TaskOutcome;

constexpr std::string_view kNoOps = "silo lifecycle operations not configured";
// How long silo_create waits for an answer. It limits the wait, not the creation, which runs on in
// its detached task.
constexpr auto kCreationWait = std::chrono::seconds(120);

// Error body of the creation routes. The preflight is passed just when the cloud option is
// refused, and is empty otherwise.
net::Response create_error(int status, std::string error,
                           std::optional<core::PreflightResponse> preflight = std::nullopt) {
  return json_response(status, core::CreateError{std::move(error), std::move(preflight)});
}

net::Response creation_failure(std::string text) {
  // The status is worked out first because the text is moved into the response on the next line.
  const int status = creation_failure_status(text);
  return create_error(status, std::move(text));
}

// The JSON reader's refusal as text, for routes that answer it in their own form.
base::Awaitable<std::expected<std::string, std::string>> read_body_text(net::Request& req) {
  // The content type is checked before the body is read, so a request of the wrong type is refused
  // without reading it.
  if (!net::is_json_content_type(req))
    co_return std::unexpected(net::json_content_type_rejection().body);
  auto body = co_await net::read_body(req);
  if (!body) co_return std::unexpected(body.error().body);
  co_return std::move(*body);
}

// Keeps the wording of the JSON reader's refusal but drops its response, so the caller can put the
// text into a CreateError.
template <class T>
std::expected<T, std::string> parse_body(std::string_view body) {
  auto v = json::read<T>(body);
  if (!v) return std::unexpected(net::json_rejection(v.error()).body);
  return std::move(*v);
}

// For routes that answer errors as {"error": text}: keeps the status and message but not the form
// that into_response would give.
net::Response json_error(ManagementError e) {
  int status = e.status_code();
  return error_text_response(status, e.message());
}

// Returns what follows the prefix, or nothing if the text does not start with it. The result is a
// view into the text passed in, so that text must outlive it.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// The runtime bundle's status and detail, copied under the lock.
std::pair<std::string, std::optional<std::string>> runtime_status(const ManagementState& s) {
  std::lock_guard g(s.runtime_state->mutex);
  return {s.runtime_state->value.status, s.runtime_state->value.detail};
}

}  // namespace

// The first matching row wins, so the specific "invalid: ..." rows must stay above the bare
// "invalid:". For example "invalid: unknown engine x" matches the fourth-last kind of row and
// gives 400, while "invalid: name" falls to the last row and gives 422. Text that matches no row
// gives 500.
int creation_failure_status(std::string_view text) {
  struct Row {
    std::string_view prefix;
    int status;
  };
  static constexpr Row table[] = {
      {"creation_conflict:", 409},
      {"creation_in_progress:", 409},
      {"creation_outcome_unknown:", 503},
      {"forbidden:", 403},
      {"invalid: unknown engine", 400},
      {"invalid: unknown runtime", 400},
      {"invalid: invalid", 400},
      {"invalid: credential", 400},
      {"invalid:", 422},
  };
  for (const auto& row : table)
    if (text.starts_with(row.prefix)) return row.status;
  return 500;
}

// Checks the request, looks for an intent already recorded for it, and otherwise builds a new one.
// The intent then runs in a detached task while this handler waits for a limited time. A client
// that repeats the request with the same creation id can thus pick up the recorded creation.
H silo_create(ManagementState s, net::Request& req) {
  auto body = co_await read_body_text(req);
  if (!body) co_return create_error(400, body.error());
  auto parsed = parse_body<creation::SiloCreateRequest>(*body);
  if (!parsed) co_return create_error(400, parsed.error());
  creation::SiloCreateRequest request = std::move(*parsed);

  if (auto v = core::validate_silo_name(request.name); !v)
    co_return create_error(400, v.error().to_string());
  if (core::is_reserved_silo_name(request.name))
    co_return create_error(400, "Silo name '" + request.name + "' is reserved");
  // An id made here is new with each request, so a client that wants to repeat a creation has to
  // send its own.
  if (!request.creation_id) request.creation_id = creation::CreationId::generate();
  // Copied now because the request may be moved into the intent, and both values are needed for
  // the outcome message at the end.
  const std::string name = request.name;
  const std::string creation_id = request.creation_id->str();

  auto ws = s.base_path;
  auto meta = silo_support::metadata_root(s);
  // Captures the request by value, so the job has its own copy and the original can still be moved
  // later.
  auto replay = [ws, meta, request] {
    return creation::journal::replay_intent(
        ws, meta, request, creation::CreationAuthority::Operator, std::nullopt, {});
  };
  std::expected<std::optional<creation::CreationIntent>, std::string> recorded;
  try {
    recorded = co_await base::blocking(std::move(replay));
  } catch (const std::exception& e) {
    // Has no code word the table knows, so it is answered with 500.
    recorded = std::unexpected("task join error: " + std::string(e.what()));
  }
  if (!recorded) co_return creation_failure(recorded.error());

  creation::CreationIntent intent;
  // A recorded intent is used as it stands. The recipe, cloud and provider key checks below apply
  // to new intents, so a repeat is not refused by them.
  if (*recorded) {
    intent = std::move(**recorded);
  } else {
    if (request.agent) {
      if (auto r = core::agent_settings::catalogue_recipe(*request.agent); !r)
        co_return creation_failure(r.error());
    }
    // A cloud field that is absent counts as false, so it passes whether or not this build has the
    // cloud enabled.
    if (request.cloud.value_or(false) && !s.cloud_enabled) {
      auto preflight = co_await cached_preflight(s);
      co_return create_error(422,
                             "Taluvo Cloud is off in this build. Create the agent without the "
                             "cloud option to use a local route.",
                             std::move(preflight));
    }
    if (request.provider || request.api_key)
      co_return create_error(
          400, "Provider keys are not supported for new agents; run a local omlx model.");
    intent.request = std::move(request);
    intent.authority = creation::CreationAuthority::Operator;
  }

  if (!s.silo_ops) co_return create_error(500, std::string(kNoOps));
  auto ops = s.silo_ops;
  // Has no captures and takes its inputs by value, so the coroutine frame owns the operations
  // pointer and the intent. The detached task can outlive this handler, and anything captured or
  // referenced from here would then dangle.
  auto run = [](std::shared_ptr<core::silo_controller::SiloLifecycleOps> target,
                creation::CreationIntent what)
      -> base::Awaitable<core::silo_controller::Result<creation::CreationReceipt>> {
    co_return co_await target->create_silo_intent(std::move(what));
  };
  auto task = run(ops, std::move(intent));
  auto rx = co_await silo_support::spawn_detached(std::move(task));
  // The creation goes on after the answer; the journal then tells how it ended.
  auto receive = rx.receive();
  auto timed = base::time::with_timeout(*s.clock, std::move(receive), kCreationWait);
  auto waited = co_await std::move(timed);
  // Tells the client where to ask for the result. For silo "demo" the text begins
  // "creation_outcome_unknown: inspect /api/silos/demo/creation/", followed by the id.
  const std::string unknown =
      "creation_outcome_unknown: inspect /api/silos/" + name + "/creation/" + creation_id;
  // The result sits under three layers, and if one is empty, as after the 120-second wait, nothing
  // is known about how the creation ended. That is answered with 503, not as a failed creation.
  if (!waited || !*waited || !**waited) co_return creation_failure(unknown);
  auto& outcome = ***waited;
  if (!outcome) co_return creation_failure(outcome.error());
  co_return json_response(200, *outcome);
}

// Reads back what became of a creation, such as one whose silo_create answer was "outcome
// unknown". Both path segments are validated before the lifecycle is asked.
H silo_creation_inspect(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto id_text = net::path_param(req, "creation_id");
  if (!id_text) co_return std::move(id_text.error());
  if (auto v = core::validate_silo_name(*name); !v)
    co_return creation_failure("invalid: " + v.error().to_string());
  // A segment that is no creation id never reaches the lifecycle.
  auto id = creation::CreationId::parse(*id_text);
  if (!id) co_return create_error(400, "invalid: creation_id: " + id.error());
  if (!s.silo_ops) co_return create_error(500, std::string(kNoOps));
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto inspect = ops->inspect_creation(silo, std::move(*id));
  auto receipt = co_await std::move(inspect);
  if (!receipt) co_return creation_failure(receipt.error());
  co_return json_response(200, *receipt);
}

// The runtime bundle has to be usable first: a failed or still extracting one is refused before
// the lifecycle is called. The lifecycle's error text then decides the kind of response, and
// success has an empty body.
H silo_start(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<core::SiloRequest>(req);
  if (!body) co_return std::move(body.error());
  auto name = co_await resolve_name(s, body->name);
  if (!name) co_return std::move(name.error()).into_response();
  auto [status, detail] = runtime_status(s);
  if (status == "failed")
    co_return ManagementError::service_unavailable(
        detail.value_or("runtime bundle preflight failed"))
        .into_response();
  if (status == "extracting")
    co_return ManagementError::service_unavailable("Runtime is still being prepared. Please wait.")
        .into_response();
  if (!s.silo_ops) co_return ManagementError::internal(kNoOps).into_response();
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto r = co_await ops->start_silo(silo);
  if (r) co_return net::Response::empty(200);
  const std::string& e = r.error();
  // The code word is cut off for the client: "no_runtime: install it" is answered as a conflict
  // with just "install it".
  if (auto rest = after(e, "no_runtime: "))
    co_return ManagementError::conflict(*rest).into_response();
  if (auto rest = after(e, "setup_incomplete: "))
    co_return ManagementError::conflict(*rest).into_response();
  // Searched for anywhere in the text, unlike the prefixes above, and answered with the short
  // phrase alone, so whatever surrounds it does not reach the client.
  if (e.find("Orchestrator not available") != std::string::npos)
    co_return ManagementError::service_unavailable("Orchestrator not available").into_response();
  co_return ManagementError::internal(e).into_response();
}

// Refuses while the bundle is extracting but, unlike silo_start, not when it has failed, so a
// running silo can still be stopped then.
H silo_stop(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<core::SiloRequest>(req);
  if (!body) co_return std::move(body.error());
  auto name = co_await resolve_name(s, body->name);
  if (!name) co_return std::move(name.error()).into_response();
  if (runtime_status(s).first == "extracting")
    co_return ManagementError::service_unavailable("Runtime is still being prepared. Please wait.")
        .into_response();
  if (!s.silo_ops) co_return ManagementError::internal(kNoOps).into_response();
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto r = co_await ops->stop_silo(silo);
  if (r) co_return net::Response::empty(200);
  if (r.error().find("Orchestrator not available") != std::string::npos)
    co_return ManagementError::service_unavailable("Orchestrator not available").into_response();
  co_return ManagementError::internal(r.error()).into_response();
}

// Passes on just the fields the client sent. Errors are given as {"error": text}, so the name
// lookup failure goes through json_error and not into_response.
H silo_config(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<core::SiloConfigRequest>(req);
  if (!body) co_return std::move(body.error());
  auto name = co_await resolve_name(s, body->name);
  if (!name) co_return json_error(std::move(name.error()));
  if (!s.silo_ops) co_return error_text_response(500, kNoOps);
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  // Returns a view into the body without copying, so the body must stay unchanged until the
  // awaited call is done. An absent field stays absent, while an empty string is passed on as a
  // value.
  auto opt = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    if (!v) return std::nullopt;
    return std::string_view(*v);
  };
  auto r = co_await ops->set_silo_config(silo, opt(body->profile), opt(body->routing_mode),
                                         opt(body->inference_model), body->developer_shell);
  if (r) co_return net::Response::empty(200);
  const std::string& e = r.error();
  if (auto rest = after(e, "conflict: ")) co_return error_text_response(409, *rest);
  if (auto rest = after(e, "invalid: ")) co_return error_text_response(400, *rest);
  co_return error_text_response(500, e);
}

// ---- logs ---------------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> read_log_tail(
    const std::filesystem::path& file, std::uint64_t tail) {
  std::vector<std::string> lines;
  if (tail == 0) return lines;
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lines;
  struct stat st {};
  // Checked on the open descriptor, not on the path, so the file that was checked is the one that
  // is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lines;
  }
  // Read back from the end in blocks until `tail` line breaks are in hand (one more than
  // needed tells where the first kept line starts), so a large log costs only its tail.
  const off_t size = st.st_size;
  constexpr off_t kBlock = 64 * 1024;
  std::string buf;
  off_t pos = size;
  std::uint64_t breaks = 0;
  bool failed = false;
  while (pos > 0) {
    // The block nearest the start of the file may be shorter. A 100 KiB file is read as 64 KiB
    // from offset 36 KiB, then 36 KiB from offset 0.
    off_t n = std::min(kBlock, pos);
    pos -= n;
    std::string block(static_cast<std::size_t>(n), '\0');
    off_t got = 0;
    while (got < n) {
      // pread may return less than asked, so the loop goes on from what it has. An interrupted
      // call is repeated; a return of 0 means the file became shorter than its recorded size and
      // counts as a failure.
      ssize_t r = ::pread(fd, block.data() + got, static_cast<std::size_t>(n - got), pos + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        failed = true;
        break;
      }
      got += r;
    }
    if (failed) break;
    for (char c : block)
      if (c == '\n') ++breaks;
    // Blocks arrive from last to first, so each goes in front and the buffer stays a contiguous
    // end of the file.
    buf.insert(0, block);
    // A final line break ends the last line; it does not start a new one.
    // Saturating: with the largest count asked for, the whole file is read.
    std::uint64_t needed = tail;
    // With tail 2 and "a\nb\nc\n" three breaks are needed, since the last one just closes "c";
    // without that final break, "a\nb\nc" needs two. Both end up returning b and c.
    if (buf.ends_with('\n') && needed < std::numeric_limits<std::uint64_t>::max()) ++needed;
    if (breaks >= needed) break;
  }
  ::close(fd);
  if (failed) return lines;

  std::vector<std::string_view> all;
  std::string_view rest(buf);
  while (!rest.empty()) {
    // With no break left, find gives npos and substr takes the whole remainder, which is the
    // unterminated last line. Text after a final break is empty and ends the loop, so no blank
    // line is added.
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
    }
    all.push_back(line);
  }
  // When reading stopped early the first piece may be a partial line; it is never kept,
  // because more than `tail` full lines follow it.
  std::size_t first = all.size() > tail ? all.size() - tail : 0;
  for (std::size_t i = first; i < all.size(); ++i) {
    std::string_view line = all[i];
    // Drops the carriage return of a CRLF ending; the line feed was already removed by the split.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(base::text::decode_utf8_lossy(line));
  }
  return lines;
}

// Defaults to 50 lines of stdout. Both query values are read before the name is resolved, but the
// stream's value is checked after it, so an unknown silo is reported ahead of a bad stream.
H silo_logs(ManagementState s, net::Request& req) {
  auto name_param = net::path_param(req, "name");
  if (!name_param) co_return std::move(name_param.error());
  net::QueryReader q(req);
  auto tail_text = q.optional_text("tail");
  if (!tail_text) co_return net::query_rejection(tail_text.error());
  std::uint64_t tail = 50;
  if (*tail_text) {
    const std::string& t = **tail_text;
    if (t.empty()) co_return net::query_rejection("cannot parse integer from empty string");
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), tail);
    // Tested before the general parse error so that an oversized number gets its own message.
    if (ec == std::errc::result_out_of_range)
      co_return net::query_rejection("number too large to fit in target type");
    // from_chars stops at the first character that is no digit, so the end pointer must be
    // compared too: "12x" parses as 12 but leaves the x. A sign, as in "-1", is refused as well.
    if (ec != std::errc() || p != t.data() + t.size())
      co_return net::query_rejection("invalid digit found in string");
  }
  auto stream = q.optional_text("stream");
  if (!stream) co_return net::query_rejection(stream.error());
  auto name = co_await resolve_name(s, *name_param);
  if (!name) co_return std::move(name.error()).into_response();
  std::string which = stream->value_or("stdout");
  if (which != "stdout" && which != "stderr")
    co_return ManagementError::bad_request("stream must be 'stdout' or 'stderr'").into_response();
  // The stream was limited to two fixed words above, so it can't put other path parts into the
  // file name.
  auto file = s.data_dir / "logs" / *name / (which + ".log");
  auto job = [file, tail] { return read_log_tail(file, tail); };
  std::expected<std::vector<std::string>, std::string> lines;
  try {
    lines = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return ManagementError::internal("task join error: " + std::string(e.what()))
        .into_response();
  }
  json::Value list = json::Value::array();
  // read_log_tail returns a list on all its paths, even after a read failure, so the value is
  // there once the job has finished.
  for (auto& l : *lines) list.push_back(std::move(l));
  co_return net::Response::json(200, json::write_value(list));
}

// ---- prompt -------------------------------------------------------------------------------

H silo_prompt(ManagementState s, net::Request& req) {
  auto name_param = net::path_param(req, "name");
  if (!name_param) co_return std::move(name_param.error());
  auto body = co_await net::read_json<core::SiloPromptRequest>(req);
  if (!body) co_return std::move(body.error());
  auto name = co_await resolve_name(s, *name_param);
  if (!name) co_return std::move(name.error()).into_response();
  // The trimmed view serves just the emptiness test. The prompt is sent on as the client wrote it,
  // outer spaces included.
  std::string_view trimmed = body->prompt;
  while (!trimmed.empty() && base::text::is_ascii_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && base::text::is_ascii_space(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty())
    co_return ManagementError::bad_request("prompt must not be empty").into_response();

  auto folder = core::silo_folder(s.base_path, *name);
  auto data_dir = s.data_dir;
  // Lets a single blocking job bring back both answers. The default runtime has no meaning while
  // exists is false, so exists must be tested first.
  struct Probe {
    bool exists = false;
    core::AgentRuntime runtime = core::AgentRuntime::OpenClaw;
  };
  auto probe = [folder, data_dir] {
    std::error_code ec;
    Probe p;
    // The error_code form does not throw, so a folder that can't be examined counts as missing.
    p.exists = std::filesystem::is_directory(folder, ec);
    if (p.exists) p.runtime = orchestrator::read_agent_runtime(data_dir, folder);
    return p;
  };
  Probe found;
  try {
    found = co_await base::blocking(std::move(probe));
  } catch (const std::exception& e) {
    co_return ManagementError::internal("task join error: " + std::string(e.what()))
        .into_response();
  }
  // A name with no silo folder is not an OpenClaw silo: say it is not there.
  if (!found.exists)
    co_return ManagementError::not_found("silo '" + *name + "' not found").into_response();
  if (found.runtime != core::AgentRuntime::Goose)
    co_return ManagementError::bad_request(
        "silo '" + *name + "' runs " + std::string(core::debug_spelling(found.runtime)) +
        ", and this endpoint speaks ACP, which only Goose serves. This is by design, not a fault "
        "in the silo — reach an OpenClaw silo through its chat endpoint instead. Nothing is "
        "wrong with '" +
        *name + "'.")
        .into_response();
  if (!s.silo_ops) co_return ManagementError::internal(kNoOps).into_response();
  auto ops = s.silo_ops;
  core::SiloId silo(*name);
  auto turn = ops->prompt_silo(silo, std::move(*body));
  auto outcome = co_await std::move(turn);
  // Whatever error the turn gives is answered as a bad request with its text unchanged; no code
  // words are looked for here.
  if (!outcome) co_return ManagementError::bad_request(outcome.error()).into_response();
  co_return json_response(200, *outcome);
}

}  // namespace taluvo::management_server::routes
