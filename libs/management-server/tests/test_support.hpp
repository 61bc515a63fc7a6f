/*
 * Lets a test go from an empty directory to an HTTP response in one process. make_state lays out
 * the folders under the given root and builds a state around kToken and kCode, request fills in a
 * net::Request by hand, and handle runs it through a handler and waits for the response. bearer
 * uses kToken by default, so its header matches a state from make_state. Nothing here deletes the
 * root; that is left to the caller.
 */
#pragma once

// Shared pieces of the management server's tests: a state on a temporary workspace and
// requests routed without a socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::management_server::testing {

inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kCode = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";

struct StateOptions {
  bool cloud_enabled = false;
  // Decides only whether dist/chat exists on disk; the state is given the dist path either way.
  bool with_dist = false;
};

inline ManagementState make_state(const std::filesystem::path& root, StateOptions o = {}) {
  // Existing directories are no error, so a second state can be made on the same root.
  std::filesystem::create_directories(root / "ws" / "silos");
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "home");
  if (o.with_dist) std::filesystem::create_directories(root / "dist" / "chat");
  auto built = without_terminal_daemon(ManagementStateBuilder())
                   .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                   .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                   .token(std::string(kToken))
                   .bootstrap_code(std::string(kCode))
                   .http_client(std::make_shared<net::HttpClient>())
                   .base_path(root / "ws")
                   .dist_dir(root / "dist")
                   .data_dir(root / "data")
                   .home_dir(root / "home")
                   .cloud_enabled(o.cloud_enabled)
                   .build();
  // Throws because the ASSERT macros of GoogleTest need a function that returns void.
  if (!built) throw std::runtime_error(built.error().to_string());
  return std::move(*built);
}

inline net::Request request(net::Method m, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string body = {}) {
  net::Request r;
  r.method = m;
  r.method_token = std::string(net::to_string(m));
  r.target = target;
  auto q = target.find('?');
  // "/a?x=1" gives path "/a" and query "x=1"; without a '?' the whole target is the path.
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    r.query = target.substr(q + 1);
    // Keeps "/a?" apart from "/a", since the query is empty in both.
    r.has_query = true;
  }
  r.nested_path = r.path;
  // Set before the caller's headers, so a host passed in by a test is applied last.
  r.headers.set("host", "127.0.0.1:3333");
  for (auto& [k, v] : headers) r.headers.set(k, v);
  r.body = net::RequestBody::from_string(std::move(body));
  return r;
}

inline std::pair<std::string, std::string> bearer(std::string_view token = kToken) {
  return {"authorization", "Bearer " + std::string(token)};
}
inline std::pair<std::string, std::string> json_type() {
  return {"content-type", "application/json"};
}

// Routes one request through the handler the listener serves.
inline net::Response handle(taluvo::testing::StartedRuntime& rt, const net::Handler& h,
                            net::Request req) {
  // The lambda refers to h and req in this frame, which is sound because run returns only with the
  // response.
  return taluvo::testing::run(
      rt, [&]() -> base::Awaitable<net::Response> { co_return co_await h(req); });
}

}  // namespace taluvo::management_server::testing
