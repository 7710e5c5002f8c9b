// The backend's side of the comparison: the app-access read's own calls (role, subrole, title or
// description, value unless secure, enabled, focused, action names, position, size, the first 60
// children, depth first) through ax::Accessibility over the real bus, without the read's JSON
// budget so that the whole window is read. Given a BUNDLE_ID, also times the real read_window
// (which stops at its JSON budget).
//
// Usage: atspi_backend_read_bench PID RUNS [BUNDLE_ID]   -> "nodes=N ms=M" per run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "local_app/window_read.hpp"
#include "platform/atspi/atspi_backend.hpp"

namespace {

using velmora::ax::Accessibility;
using velmora::ax::Element;
namespace ax = velmora::ax;

std::size_t g_sink = 0;

bool has(const ax::AttributeValue& v) {
  return !std::holds_alternative<ax::NotAvailable>(v);
}

bool is_secure(const ax::AttributeValue& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s && *s == "AXSecureTextField";
}

int walk(Accessibility& a, const Element& el, int depth) {
  auto role = a.copy_attribute_value(el, ax::kRole);
  auto subrole = a.copy_attribute_value(el, ax::kSubrole);
  if (!has(a.copy_attribute_value(el, ax::kTitle))) {
    g_sink += has(a.copy_attribute_value(el, ax::kDescription));
  }
  if (!is_secure(role) && !is_secure(subrole))
    g_sink += has(a.copy_attribute_value(el, ax::kValue));
  g_sink += has(a.copy_attribute_value(el, ax::kEnabled));
  g_sink += has(a.copy_attribute_value(el, ax::kFocused));
  if (auto names = a.copy_action_names(el)) g_sink += names->size();
  g_sink += has(a.copy_attribute_value(el, ax::kPosition));
  g_sink += has(a.copy_attribute_value(el, ax::kSize));
  int nodes = 1;
  if (depth >= 50) return nodes;
  auto kids = a.copy_attribute_value(el, ax::kChildren);
  if (auto* list = std::get_if<std::vector<Element>>(&kids)) {
    for (std::size_t i = 0; i < list->size() && i < 60; ++i)
      nodes += walk(a, (*list)[i], depth + 1);
  }
  return nodes;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PID RUNS [BUNDLE_ID]\n", argv[0]);
    return 2;
  }
  const std::int64_t pid = std::atoll(argv[1]);
  const int runs = std::atoi(argv[2]);
  auto created = velmora::atspi::AtspiAccessibility::create();
  if (!created.ok()) return 1;
  auto& a = *created.value();
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // As the read does: a fresh application element, its time-out, then the window.
    Element app = a.create_application(pid);
    if (!app) return 1;
    a.set_messaging_timeout(app, 1.5f);
    auto window = a.copy_attribute_value(app, ax::kFocusedWindow);
    if (!std::holds_alternative<Element>(window)) return 1;
    a.set_messaging_timeout(std::get<Element>(window), 1.5f);
    const int nodes = walk(a, std::get<Element>(window), 0);
    std::printf("nodes=%d ms=%.1f\n", nodes, ms_since(start));
  }
  if (argc >= 4) {
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto result = velmora::read_window(a, argv[3], 50, 400);
      const auto* snap = std::get_if<velmora::WindowSnapshot>(&result);
      std::printf("read_window nodes=%zu ms=%.1f\n", snap ? snap->nodes.size() : 0,
                  ms_since(start));
    }
  }
  return 0;
}
