#include "account/account_state.h"

#include <utility>

#include "shell/app_config.h"

namespace vt::account {

std::string display_name_for(const shell::ShellConfig& cfg) {
  return cfg.name.empty() ? std::string(config::kProductName) : cfg.name;
}

std::string client_label_for(std::string_view display_name, std::string_view device_name) {
  std::string label(display_name);
  if (!device_name.empty()) {
    label += " (";
    label += device_name;
    label += ")";
  }
  return label;
}

Account::Account(const shell::ShellConfig& cfg, std::string_view device_name)
    : website_base(config::kWebsiteBase),
      app_id(config::kAppId),
      display_name(display_name_for(cfg)),
      client_label(client_label_for(display_name, device_name)),
      sign_in_on(cfg.sign_in_on()),
      status_(sign_in_on ? "unknown" : "off") {}

std::string Account::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Account::set_status(std::string word) {
  std::lock_guard lock(mu_);
  status_ = std::move(word);
}

}  // namespace vt::account
