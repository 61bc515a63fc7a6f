// `/silo` parsing and handling.

#include "taluvo/channel_google_chat/commands.hpp"

#include <algorithm>

#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::channel_google_chat {

namespace {

// Recognises /silo messages and carries them out, answering with a reply text and a flag that says
// whether routing changed. parse only classifies the text; handle_silo_command checks permission,
// fetches the known silos and either lists them or resolves the typed name. A switch then goes
// through store_switch, which updates the stored overrides and the live registry under one write
// lock.
constexpr std::string_view kMalformed =
    "Unrecognised /silo command. Use \"/silo <name>\" to switch silos, or \"/silo list\" to see "
    "known silos.";

bool starts_with_white_space(std::string_view s) {
  return !s.empty() && base::text::trim_unicode_start(s).size() != s.size();
}

// The failure text of a switch step, or the resolved name's switch result.
base::Awaitable<std::expected<void, std::string>> store_switch(std::string space, std::string silo,
                                                               CommandContext context) {
  // Held until the coroutine ends, because load, rebuild, set and publish form one
  // read-modify-write. Without it two switches could each rebuild from the same registry and the
  // later store would undo the other.
  auto guard = co_await context.switch_lock->write();
  auto stored = co_await context.overrides->load_all();
  if (!stored) co_return std::unexpected(stored.error().to_string());
  auto overrides = std::move(*stored);
  auto it = std::find_if(overrides.begin(), overrides.end(),
                         [&](const auto& p) { return p.first == space; });
  if (it != overrides.end())
    it->second = silo;
  else
    overrides.emplace_back(space, silo);
  auto current = context.registry->load();
  // The rebuild comes before the write, so an override that breaks a binding rule is never saved.
  // Publishing comes last, so a failed write leaves live routing as it was.
  auto rebuilt = current->with_overrides(overrides);
  if (!rebuilt) co_return std::unexpected(rebuilt.error().to_string());
  auto set = co_await context.overrides->set(space, silo);
  if (!set) co_return std::unexpected(set.error().to_string());
  context.registry->store(std::move(*rebuilt));
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::string SiloDirectoryError::to_string() const {
  return "could not list known silos: " + cause;
}

// Matching is case-sensitive. "/silo" and "/silo list" give List, "/silo lab" gives Switch with
// "lab", and "/silolab" is Unrecognised because no white space follows the prefix.
SiloCommand silo_command::parse(std::string_view text) {
  auto t = base::text::trim_unicode(text);
  if (t == "/silo") return {SiloCommand::Kind::List, {}};
  if (t.size() < 5 || !t.starts_with("/silo")) return {SiloCommand::Kind::NotACommand, {}};
  auto rest = t.substr(5);
  if (!starts_with_white_space(rest)) return {SiloCommand::Kind::Unrecognised, {}};
  auto arg = base::text::trim_unicode(rest);
  if (arg.empty() || arg == "list") return {SiloCommand::Kind::List, {}};
  return {SiloCommand::Kind::Switch, std::string(arg)};
}

// Expects a command that parse did not class as NotACommand, since whatever is neither
// Unrecognised nor List is handled as a switch. Permission is judged on the registry passed in,
// while store_switch loads the current one again.
base::Awaitable<CommandReply> handle_silo_command(SiloCommand command, std::string sender,
                                                  std::string space,
                                                  std::shared_ptr<const BindingRegistry> registry,
                                                  CommandContext context) {
  using K = SiloCommand::Kind;
  if (command.kind == K::Unrecognised) co_return CommandReply{std::string(kMalformed), false};
  if (!registry->is_allowed_to_switch(sender))
    co_return CommandReply{"You are not authorized to run /silo commands.", false};

  auto known = co_await context.silo_directory->list_known_silos();
  if (command.kind == K::List) {
    if (!known)
      co_return CommandReply{"Could not list known silos: " + known.error().to_string(), false};
    if (known->empty()) co_return CommandReply{"No silos are currently known.", false};
    auto names = std::move(*known);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    co_return CommandReply{"Known silos: " + joined, false};
  }

  const std::string& typed = command.name;
  auto failed = [&](const std::string& why) {
    return CommandReply{"Could not switch to '" + typed + "': " + why, false};
  };
  if (!known) co_return failed(known.error().to_string());
  auto resolved = core::resolve_silo_from_names(*known, typed);
  if (!resolved) co_return failed("no such silo '" + typed + "'");
  std::string silo = *resolved;
  auto stored = co_await store_switch(space, silo, context);
  if (!stored) co_return failed(stored.error());
  // The true flag tells dispatch to record the reply before delivering it.
  co_return CommandReply{"This space now routes to '" + silo + "'.", true};
}

}  // namespace taluvo::channel_google_chat
