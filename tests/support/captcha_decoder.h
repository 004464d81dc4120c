#pragma once
// Reads the code out of a captcha picture, the way the site draws it: 5x7 glyphs of
// 4-pixel opaque cells, 26 pixels apart, centred, with a vertical jitter of 0..4 pixels,
// drawn over a light opaque background and translucent dots and lines.
//
//   auto code = testsupport::decodeCaptchaDataURL(json["data"]["image"]);  // "7KQ2"
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// nullopt when the picture is not a PNG of the expected size or a glyph cannot be read
// unambiguously.
std::optional<std::string> decodeCaptchaPNG(std::string_view png);
// "data:image/png;base64,..." form.
std::optional<std::string> decodeCaptchaDataURL(std::string_view dataURL);

}  // namespace testsupport
