// Connects the service client to the device link, the device nodes and WebRTC signalling.
#pragma once

// Sets every cloud hook: device-link init and de-init, device-online pushes, and the WebRTC signalling
// context and events of the push channel. Installs the device link's transports too.
void InstallCloudSdkHooks();

// Gives the device link its transports, searched in this order: "ovwebrtc2", "ovwebrtc", then P2P ("rvs").
// Before KivoP2pInit; a device node installs them as it is built.
void InstallDeviceTransports();
