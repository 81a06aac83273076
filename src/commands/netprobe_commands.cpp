/*
 * Registers three asynchronous commands that run a round-trip, download or upload probe against a
 * URL and answer the probe's result as ordered JSON. The speed probes use the netprobe HTTP
 * client, not the application's client; only a missing or wrongly typed argument ends as an error.
 */
#include "commands/netprobe_commands.hpp"

#include "netprobe/rtt_probe.hpp"
#include "netprobe/speed_probe.hpp"

namespace harbelle {

void register_netprobe_commands(CommandRegistry& registry) {
    registry.add("netprobe_rtt", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string url = TRY(ctx.text("url"));
        // The round-trip probe runs with its default options.
        return Answer::ordered(netprobe::to_json(netprobe::probe_rtt(url)));
    });
    registry.add("netprobe_download", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string url = TRY(ctx.text("url"));
        const uint64_t max_bytes = TRY(ctx.u64("maxBytes"));
        const auto result = netprobe::probe_download(netprobe::netprobe_http_client(), url, max_bytes);
        return Answer::ordered(netprobe::to_json(result));
    });
    registry.add("netprobe_upload", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string url = TRY(ctx.text("url"));
        const uint64_t bytes = TRY(ctx.u64("bytes"));
        const auto result = netprobe::probe_upload(netprobe::netprobe_http_client(), url, bytes);
        return Answer::ordered(netprobe::to_json(result));
    });
}

}  // namespace harbelle
