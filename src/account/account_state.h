#pragma once
// The sign-in state: who this copy is to the product website. Setup builds it from the
// edition's settings and this computer's name; no token is read and no call made until the
// first status request.
#include <mutex>
#include <string>
#include <string_view>

#include "shell/shell_config.h"

namespace vt::account {

struct Account {
  static constexpr const char* kStateName = "Account";

  Account(const shell::ShellConfig& cfg, std::string_view device_name);

  const std::string website_base;  // https, no trailing slash
  const std::string app_id;        // the credential store's service name for the token
  const std::string display_name;
  const std::string client_label;  // "<display name> (<device name>)"
  const bool sign_in_on;

  // "unknown" until the first status request settles it; "off" when sign-in is switched off.
  std::string status() const;
  void set_status(std::string word);

 private:
  mutable std::mutex mu_;
  std::string status_;
};

// The edition's name, or the product's when the edition names none.
std::string display_name_for(const shell::ShellConfig& cfg);
// The display name and the computer's name in brackets; the display name alone without one.
std::string client_label_for(std::string_view display_name, std::string_view device_name);

}  // namespace vt::account
