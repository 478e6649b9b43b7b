// The hub's own telemetry events: install outcomes and tool launches. A
// backend without a client (no token, or telemetry switched off) sends nothing.
#include "hub/backend/hub_backend.h"
#include "lib/telemetry.h"

enum : u16 { HUB_EVENT_INSTALL = 9, HUB_EVENT_TOOL_LAUNCH = 10, HUB_EVENT_SCRATCH = 4096 };

void hub_telemetry_install_event(HubBackend *b, u32 subject, u32 success, u32 flag, u32 elapsed_ms,
                                 const char *version, const char *components, const char *edition) {
    if (!b->telemetry) return;
    TelemetryInstallEvent e = {(u8)subject, success, flag, elapsed_ms, version, components, edition};
    u8 payload[HUB_EVENT_SCRATCH];
    u16 length = telemetry_encode_install(payload, sizeof payload, &e);
    if (length) telemetry_event_append(b->telemetry, HUB_EVENT_INSTALL, payload, length);
}

void hub_telemetry_tool_event(HubBackend *b, const char *command, u32 opened) {
    if (!b->telemetry) return;
    TelemetryToolLaunch e = {opened, command};
    u8 payload[HUB_EVENT_SCRATCH];
    u16 length = telemetry_encode_tool_launch(payload, sizeof payload, &e);
    if (length) telemetry_event_append(b->telemetry, HUB_EVENT_TOOL_LAUNCH, payload, length);
}
