// The page side of the driver: waiting on the main loop, running script in a view, the scripts
// the cases run in the page, and a view's pixels as the display shows them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "x11_front.hpp"

namespace velmora::e2e {

inline constexpr int kPollMs = 20;

// Polls `cond` on the main loop until it holds or the deadline passes, then calls `then`.
void poll_until(std::function<bool()> cond, int deadline_ms, std::function<void(bool)> then,
                int interval_ms = kPollMs);

// Runs an async JS function body in the view's main frame with one string argument `input`;
// the body returns a string.
void run_js(WebKitWebView* view, const std::string& body, const std::string& input,
            std::function<void(std::string)> done);

// The scripts the cases run in the page: async function bodies of one string `input`.
extern const std::string kCallJs;
extern const std::string kFetchJs;
extern const std::string kInlineJs;
extern const std::string kNavigateJs;
extern const std::string kOpenJs;
extern const std::string kClickBlankJs;
// Where the settings' texts at the top of the page are (CSS pixels of the view), once the page
// has filled them from the shell's answers; null before.
extern const std::string kSettingsRectsJs;
// The settings page's choices, switch and never list as the user reads them.
extern const std::string kSettingsJs;

// A view's pixels as the display shows them.
struct Screenshot {
  ScreenPixels pixels;
  int width() const { return pixels.width; }
  int height() const { return pixels.height; }
  std::uint32_t rgb(int x, int y) const {
    return pixels.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(pixels.width) +
                      static_cast<std::size_t>(x)];
  }
  bool differs(int x, int y, std::uint32_t bg) const {
    std::uint32_t p = rgb(x, y);
    int d = 0;
    for (int shift : {16, 8, 0})
      d += std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((bg >> shift) & 0xff));
    return d > 48;
  }
  // The most frequent colour: the page's background where the page is drawn.
  std::uint32_t dominant() const {
    std::map<std::uint32_t, long> counts;
    for (int y = 0; y < height(); y += 2)
      for (int x = 0; x < width(); x += 2) ++counts[rgb(x, y)];
    auto best = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    return best == counts.end() ? 0 : best->first;
  }
  // The share of the pixels of the rectangle (clipped to the image) unlike the background.
  double drawn_share(int x, int y, int w, int h, std::uint32_t bg) const {
    long drawn = 0, all = 0;
    for (int j = std::max(0, y); j < std::min(height(), y + h); ++j)
      for (int i = std::max(0, x); i < std::min(width(), x + w); ++i, ++all)
        if (differs(i, j, bg)) ++drawn;
    return all ? static_cast<double>(drawn) / static_cast<double>(all) : 0;
  }
};

const char* policy_name(WebKitHardwareAccelerationPolicy policy);

}  // namespace velmora::e2e
