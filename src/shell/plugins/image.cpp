// Images as page resources:
//   "plugin:image|new"         {rgba: [bytes], width, height}  → resource id
//   "plugin:image|from_bytes"  {bytes: [PNG, ICO or JPEG bytes]} → resource id
//   "plugin:image|from_path"   {path}                           → resource id
//   "plugin:image|rgba"        {rid} → [bytes], 4 per pixel, rows top to bottom
//   "plugin:image|size"        {rid} → {width, height}
#include "shell/image.hpp"
#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

namespace {

using commands::CommandResult;

CommandResult keep(PluginCall& call, Result<Image> image) {
  if (!image) return fail(image.error());
  return json(call.resources.add(call.window(), std::make_shared<Image>(std::move(*image))));
}

}  // namespace

void register_image_plugin(PluginRoute& route) {
  route.add_sync("plugin:image|new", [](PluginCall& call) -> CommandResult {
    auto rgba = KW_TRY(bytes_arg(call.args(), "rgba"));
    auto width = KW_TRY(int_arg(call.args(), "width", 1, kMaxImageSide));
    auto height = KW_TRY(int_arg(call.args(), "height", 1, kMaxImageSide));
    return keep(call, image_from_rgba(std::move(rgba), std::uint32_t(width), std::uint32_t(height)));
  });
  route.add_sync("plugin:image|from_bytes", [](PluginCall& call) -> CommandResult {
    auto bytes = KW_TRY(bytes_arg(call.args(), "bytes"));
    return keep(call, decode_image(bytes));
  });
  route.add_sync("plugin:image|from_path", [](PluginCall& call) -> CommandResult {
    auto path = KW_TRY(text_arg(call.args(), "path"));
    return keep(call, read_image_file(path));
  });
  route.add_sync("plugin:image|rgba", [](PluginCall& call) -> CommandResult {
    auto rid = KW_TRY(rid_arg(call.args()));
    auto image = KW_TRY(call.resources.get<Image>(call.window(), rid));
    return json(image->rgba);
  });
  route.add_sync("plugin:image|size", [](PluginCall& call) -> CommandResult {
    auto rid = KW_TRY(rid_arg(call.args()));
    auto image = KW_TRY(call.resources.get<Image>(call.window(), rid));
    return json{{"width", image->width}, {"height", image->height}};
  });
}

}  // namespace kw::shell
