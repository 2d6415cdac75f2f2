/*
 * Installs the device link's three transports in search order, then hands the service client one
 * hook table built from the device link, device node and WebRTC signalling functions.
 */
#include "sdk/node/sdk_hooks.h"

#include "sdk/cloud/orvel_server.h"
#include "sdk/node/device_node.h"
#include "sdk/device/kivo_p2p.h"
#include "sdk/device/kivo_session.h"
#include "sdk/device/rvs_transport.h"
#include "sdk/webrtc/ov_transport.h"

void InstallDeviceTransports() {
  static const TransportOps* const kTransports[] = {&kOvwebrtc2Transport, &kOvwebrtcTransport, &kRvsTransport};
  // The count must equal the array's length, since only the pointer and count are passed.
  kivo::InstallTransports(kTransports, 3);
}

void InstallCloudSdkHooks() {
  InstallDeviceTransports();
  CloudSdkHooks hooks;
  hooks.p2p_init = KivoP2pInit;
  hooks.p2p_deinit = KivoP2pDeinit;
  hooks.device_online = NotifyDeviceOnline;
  hooks.webrtc_signaling = WebrtcOnSignaling;
  hooks.signaling_setup = WebrtcSignalingSetup;
  hooks.signaling_reset = WebrtcSignalingReset;
  CloudSetHooks(hooks);
}
