// Images as page resources:
//   "plugin:image|new"         {rgba: [bytes], width, height}  → resource id
//   "plugin:image|from_bytes"  {bytes: [PNG, ICO or JPEG bytes]} → resource id
//   "plugin:image|from_path"   {path}                           → resource id
//   "plugin:image|rgba"        {rid} → bytes, 4 per pixel, rows top to bottom
//   "plugin:image|size"        {rid} → {width, height}
// The images one page holds share a memory cap; each is measured before it is decoded.
#include "shell/image.hpp"

#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

namespace {

using commands::CommandResult;

CommandResult keep(PluginCall& call, Image image, std::shared_ptr<const void> charge) {
  image.charge = std::move(charge);
  return json(call.resources.add(call.window(), std::make_shared<Image>(std::move(image))));
}

// Decodes encoded image bytes once the calling page has room for their pixels.
CommandResult decode_and_keep(PluginCall& call, ImageMemory& memory, std::span<const std::uint8_t> bytes) {
  auto size = KW_TRY(image_size(bytes));
  auto charge = KW_TRY(memory.reserve(call.window(), size.rgba_bytes()));
  return keep(call, KW_TRY(decode_image(bytes)), std::move(charge));
}

}  // namespace

void register_image_plugin(PluginRoute& route) {
  auto memory = std::make_shared<ImageMemory>();
  route.add_sync("plugin:image|new", [memory](PluginCall& call) -> CommandResult {
    auto rgba = KW_TRY(bytes_arg(call.args(), "rgba"));
    auto width = KW_TRY(int_arg(call.args(), "width", 1, kMaxImageSide));
    auto height = KW_TRY(int_arg(call.args(), "height", 1, kMaxImageSide));
    auto image = KW_TRY(image_from_rgba(std::move(rgba), std::uint32_t(width), std::uint32_t(height)));
    auto charge = KW_TRY(memory->reserve(call.window(), image.rgba.size()));
    return keep(call, std::move(image), std::move(charge));
  });
  route.add_sync("plugin:image|from_bytes", [memory](PluginCall& call) -> CommandResult {
    auto bytes = KW_TRY(bytes_arg(call.args(), "bytes"));
    return decode_and_keep(call, *memory, bytes);
  });
  route.add_sync("plugin:image|from_path", [memory](PluginCall& call) -> CommandResult {
    auto path = KW_TRY(text_arg(call.args(), "path"));
    return decode_and_keep(call, *memory, KW_TRY(read_image_bytes(path)));
  });
  route.add_sync("plugin:image|rgba", [](PluginCall& call) -> CommandResult {
    auto rid = KW_TRY(rid_arg(call.args()));
    auto image = KW_TRY(call.resources.get<Image>(call.window(), rid));
    // A binary value: the desktop shell hands it to the page as a Uint8Array.
    return json::binary(image->rgba);
  });
  route.add_sync("plugin:image|size", [](PluginCall& call) -> CommandResult {
    auto rid = KW_TRY(rid_arg(call.args()));
    auto image = KW_TRY(call.resources.get<Image>(call.window(), rid));
    return json{{"width", image->width}, {"height", image->height}};
  });
}

}  // namespace kw::shell
