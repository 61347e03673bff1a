// The "server_api" settings section: the retry of the component-list request and the built-in
// feedback group. Deployments set the group; tests shorten the retry.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace net {

struct ServerApiSettings {
  std::int32_t client_update_tries = 15;
  std::int32_t client_update_retry_delay_ms = 2000;
  // The feedback group offered when the server names none.
  std::string kw_number = "602718354";
  std::string kw_group_link =
      "http://group.chat.corvane.com/join?_wv=1027&k=Rv4q-Xk2mT9pWc3LbN7dZs5HfJ8gYa6E"
      "&authKey=Y29ydmFuZS1mZWVkYmFjay1ncm91cC1pbnZpdGUtYXV0aGtleS0wMDAxLXp6enp6eno%3D"
      "&noverify=0&group_code=602718354";
};
void OverlaySettings(const nlohmann::json& j, ServerApiSettings& s);
ServerApiSettings LoadServerApiSettings();

}  // namespace net
