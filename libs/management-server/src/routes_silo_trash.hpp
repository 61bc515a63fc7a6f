#pragma once

// The error of the trash and rename routes: a status and a code word, answered as
// {"error": code, "message": message}.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/records/io_error.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::management_server::routes {

struct TrashApiError {
  int status = 500;
  std::string code;
  std::string message;

  static TrashApiError from(const core::silo_trash::SiloTrashError& e);
  static TrashApiError name_taken(std::string_view name);
  static TrashApiError store(std::string_view text);
  static TrashApiError trash(std::string message) {
    return {500, "trash_error", std::move(message)};
  }
  net::Response into_response() const;
};

// Whether a chat channel names the silo: the binding's code word ("google_chat_override",
// "google_chat_binding", "whatsapp_binding"), nothing, or why the channel files could not be
// read. Blocking; reads only.
std::expected<std::optional<std::string>, std::string> check_folder_bound(
    const std::filesystem::path& data_dir, std::string_view silo);

}  // namespace taluvo::management_server::routes
