// A process of its own that provisions the terminal core into a data folder from a given feed,
// for tests with several processes on one folder and tests that kill a provisioning midway.
//
//   provision_helper DATA_DIR FEED_URL PUBLIC_KEY PIN [stall-before-install|stall-after-install]
//
// Prints "stalled" when it reaches the named point (and waits there until killed), then
// "ok PATH" or "error TEXT"; exits 0 on success.
//
//   provision_helper ensure DATA_DIR HOME [legacy] [stall-at-written|stall-at-renamed]
//
// Ensures the private core session with the binary already in DATA_DIR (so a test can kill an
// application in the middle of starting, adopting or claiming a daemon); prints the outcome.
// "legacy" enables the claim of a legacy daemon under HOME; a stall point stops an ownership-file
// write (the first, or the N-th with "-N") once its temporary file is complete, or once it
// replaced the file.
//
//   provision_helper goose DATA_DIR FEED_URL PUBLIC_KEY PIN
//
// Provisions the goose runtime into DATA_DIR as a silo start does (waiting for the machine-wide
// lock); prints "ok" or "error TEXT".
//
//   provision_helper gateway DATA_DIR FEED_URL PUBLIC_KEY PIN
//
// Provisions the gateway program into DATA_DIR; prints "ok PATH" or "error TEXT".

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/platform/code_signature.hpp"
#include "taluvo/silo_lifecycle/gateway/mode.hpp"
#include "taluvo/silo_lifecycle/runtime_control.hpp"
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"

namespace {

using namespace taluvo;

[[noreturn]] void stall() {
  std::fputs("stalled\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}

// Waits before the downloaded file's signature is checked, i.e. before it is installed.
class StallingSignature final : public platform::CodeSignature {
 public:
  platform::CodeSignatureRun read_entitlements(const std::filesystem::path& p) override {
    return inner_.read_entitlements(p);
  }
  platform::CodeSignatureRun check_requirement(const std::filesystem::path& p,
                                               std::string_view requirement) override {
    if (p.parent_path().filename() == "downloads") stall();
    return inner_.check_requirement(p, requirement);
  }

 private:
  platform::PinnedDigestCodeSignature inner_;
};

std::optional<base::files::WriteStage> stall_stage;
int stall_write = 1;  // which ownership-file write stalls, counted from 1

void stall_at_stage(base::files::WriteStage stage) {
  if (stage == stall_stage && --stall_write == 0) stall();
}

// "stall-at-written" or "stall-at-renamed", with "-N" for the N-th write.
void parse_stall(std::string_view o) {
  for (auto [name, stage] :
       {std::pair{std::string_view("stall-at-written"), base::files::WriteStage::FileSynced},
        std::pair{std::string_view("stall-at-renamed"), base::files::WriteStage::Renamed}}) {
    if (!o.starts_with(name)) continue;
    stall_stage = stage;
    if (o.size() > name.size() + 1) stall_write = std::stoi(std::string(o.substr(name.size() + 1)));
  }
}

}  // namespace

int ensure(const std::filesystem::path& data_dir, const std::filesystem::path& home,
           const std::vector<std::string_view>& options) {
  bool legacy = false;
  for (auto o : options) {
    if (o == "legacy") legacy = true;
    parse_stall(o);
  }
  if (stall_stage) kc_client::set_ownership_write_hook(&stall_at_stage);
  auto env = kc_client::SocketEnv::taluvo_private(data_dir, home);
  auto ensurer = std::make_shared<silo_lifecycle::TaluvoCoreEnsurer>(
      data_dir, "taluvo-app", env, std::nullopt, static_cast<std::uint32_t>(::getpid()));
  if (legacy)
    ensurer->with_legacy_claim(home, std::make_shared<kc_client::CoreEndpoint>("taluvo-app", env));
  ensurer->with_quit_gate(std::make_shared<silo_lifecycle::CoreQuitGate>())
      .with_binary_check([](const std::filesystem::path& d) {
        return std::filesystem::exists(d / silo_lifecycle::kCoreBinary);
      })
      .with_install(silo_lifecycle::Install(
          [](std::filesystem::path d)
              -> silo_lifecycle::Task<std::expected<std::filesystem::path, std::string>> {
            co_return d / silo_lifecycle::kCoreBinary;
          }));
  base::Runtime rt(1);
  rt.start();
  auto run = ensurer->ensure_core();
  auto outcome = boost::asio::co_spawn(rt.context(), std::move(run), boost::asio::use_future).get();
  std::printf("%s\n", kc_client::debug_string(outcome).c_str());
  return outcome.kind == kc_client::EnsureCoreOutcome::Kind::Ready ? 0 : 1;
}

int goose(const std::filesystem::path& data_dir, std::string feed, std::string key,
          std::string pin) {
  silo_lifecycle::LifecycleContext ctx;
  ctx.data_dir = data_dir;
  ctx.workspace_dir = data_dir.parent_path();
  auto settings = std::make_shared<silo_lifecycle::LifecycleSettings>();
  settings->releases_base_url = std::move(feed);
  settings->release_key = std::move(key);
  settings->goose_sha256 = std::move(pin);
  ctx.settings = settings;
  base::Runtime rt(1);
  rt.start();
  auto run = silo_lifecycle::provision_goose_before_create(ctx, std::string("goose"), true);
  auto result = boost::asio::co_spawn(rt.context(), std::move(run), boost::asio::use_future).get();
  if (!result) {
    std::printf("error %s\n", result.error().to_string().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

int gateway(const std::filesystem::path& data_dir, std::string feed, std::string key,
            std::string pin) {
  base::Runtime rt(1);
  rt.start();
  auto run = silo_lifecycle::gateway::provision_agentgateway(
      data_dir, {std::move(pin), std::move(key), std::move(feed)});
  auto result = boost::asio::co_spawn(rt.context(), std::move(run), boost::asio::use_future).get();
  if (!result) {
    std::printf("error %s\n", result.error().to_string().c_str());
    return 1;
  }
  std::printf("ok %s\n", result->c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "ensure")
    return ensure(argv[2], argv[3], std::vector<std::string_view>(argv + 4, argv + argc));
  if (argc == 6 && std::string_view(argv[1]) == "goose")
    return goose(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 6 && std::string_view(argv[1]) == "gateway")
    return gateway(argv[2], argv[3], argv[4], argv[5]);
  if (argc < 5) {
    std::fputs("usage: provision_helper DATA_DIR FEED_URL PUBLIC_KEY PIN [STALL]\n", stderr);
    return 2;
  }
  const std::string_view stall_at = argc > 5 ? argv[5] : "";
  silo_lifecycle::ReleaseSource source{argv[2], argv[3], argv[4],
                                       platform::default_code_signature()};
  if (stall_at == "stall-before-install") source.signatures = std::make_shared<StallingSignature>();
  auto seams = silo_lifecycle::ProvisionSeams::from_release(source);
  if (stall_at == "stall-after-install") {
    seams.file_sha256 =
        [](const std::filesystem::path&) -> std::expected<std::string, std::string> { stall(); };
  }

  base::Runtime rt(1);
  rt.start();
  std::filesystem::path data_dir = argv[1];
  auto run = silo_lifecycle::provision(data_dir, std::move(seams));
  auto result = boost::asio::co_spawn(rt.context(), std::move(run), boost::asio::use_future).get();
  if (result) {
    std::printf("ok %s\n", result->c_str());
    return 0;
  }
  std::printf("error %s\n", result.error().c_str());
  return 1;
}
