// The accessibility backend the program runs on: AT-SPI. When it cannot start, a stand-in
// answers "not trusted" to every trust question and "not available" to everything else, so app
// access stays off instead of failing.
#include "platform/atspi/atspi_backend.hpp"
#include "platform/shell.hpp"

namespace velmora::platform {
namespace {

class UntrustedAccessibility final : public ax::Accessibility {
 public:
  bool is_process_trusted() override { return false; }
  bool is_process_trusted_with_prompt() override { return false; }
  ax::Element create_application(std::int64_t) override { return nullptr; }
  void set_messaging_timeout(const ax::Element&, float) override {}
  ax::AttributeValue copy_attribute_value(const ax::Element&, std::string_view) override {
    return ax::NotAvailable{};
  }
  std::optional<std::vector<std::string>> copy_action_names(const ax::Element&) override {
    return std::nullopt;
  }
  ax::AxCode perform_action(const ax::Element&, std::string_view) override {
    return ax::kAxApiDisabled;
  }
  ax::AxCode set_attribute_bool(const ax::Element&, std::string_view, bool) override {
    return ax::kAxApiDisabled;
  }
  ax::AxCode set_attribute_string(const ax::Element&, std::string_view, std::string_view) override {
    return ax::kAxApiDisabled;
  }
  bool is_attribute_settable(const ax::Element&, std::string_view) override { return false; }
  std::vector<ax::RunningApplication> running_applications(std::string_view) override { return {}; }
  void activate(std::int64_t) override {}
  std::optional<std::int64_t> frontmost_pid() override { return std::nullopt; }
  double seconds_since_last_input() override { return 0; }
};

}  // namespace

std::unique_ptr<ax::Accessibility> default_accessibility() {
  auto backend = atspi::AtspiAccessibility::create();
  if (backend.ok()) return std::move(backend).value();
  return std::make_unique<UntrustedAccessibility>();
}

}  // namespace velmora::platform
