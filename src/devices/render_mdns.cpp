/*
 * Adapts the shell's mDNS layer to the interface the render nodes use. Offers are converted field
 * by field, and the layer's errors are passed on as they are. The hooks built here keep the
 * network defaults for I/O and connecting, and replace the offer check and the daemon factory.
 */
#include "devices/render_mdns.h"

#include <utility>

#include "devices/mdns_services.h"

namespace vt::devices {
namespace {

class LayerMdns final : public RenderMdns {
 public:
  explicit LayerMdns(std::shared_ptr<platform::Mdns> layer) : layer_(std::move(layer)) {}

  Result<std::string> register_service(const RenderServiceOffer& offer) override {
    auto o = render_mdns_offer(offer);
    // An offer of a name this daemon still holds collides, as one of another host would.
    if (auto ok = layer_->register_service(o, false); !ok) return std::move(ok).take_error();
    // The caller keeps this name: it is what unregister() later takes to withdraw the offer.
    return o.full_name();
  }

  void unregister(const std::string& full_name) override { layer_->unregister(full_name); }

  Status browse(const std::string& type, std::chrono::milliseconds listen,
                const std::function<void(const ResolvedService&)>& resolved) override {
    auto started = layer_->browse(type);
    if (!started) return std::move(started).take_error();
    // Runs inside this call, so `resolved` may refer to the caller's locals.
    read_browse(**started, listen, resolved);
    return {};
  }

 private:
  std::shared_ptr<platform::Mdns> layer_;
};

}  // namespace

platform::MdnsOffer render_mdns_offer(const RenderServiceOffer& offer) {
  platform::MdnsOffer o;
  o.type = offer.type;
  o.instance = offer.instance;
  o.host = offer.host;
  o.addresses = offer.addresses;
  o.port = offer.port;
  return o;
}

std::shared_ptr<RenderMdns> render_mdns_over(std::shared_ptr<platform::Mdns> layer) {
  return std::make_shared<LayerMdns>(std::move(layer));
}

RenderHooks render_hooks_with_mdns(std::function<Result<std::shared_ptr<platform::Mdns>>()> make) {
  RenderHooks h = render_network_hooks();
  // Uses the same conversion as register_service, so the check sees exactly the offer that would
  // be registered.
  h.check_offer = [](const RenderServiceOffer& offer) { return platform::mdns_check_offer(render_mdns_offer(offer)); };
  // `make` is only stored here and runs when a daemon is first needed; its failure goes back to
  // that caller.
  h.make_mdns = [make = std::move(make)]() -> Result<std::shared_ptr<RenderMdns>> {
    auto layer = make();
    if (!layer) return std::move(layer).take_error();
    return render_mdns_over(std::move(*layer));
  };
  return h;
}

RenderHooks default_render_hooks() { return render_hooks_with_mdns(platform::avahi_mdns); }

}  // namespace vt::devices
