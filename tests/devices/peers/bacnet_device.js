'use strict';
// A BACnet/IP device for the device-socket tests: answers Who-Is with an I-Am (broadcast on the
// given address), ReadProperty of its analog input with 21.5, and acknowledges any
// WriteProperty, so a write that reached it would show. Prints "ready" once it listens and one
// line per service it handled.
// Usage: node bacnet_device.js <broadcast address> <device instance>
const Bacnet = require('node-bacnet');

const broadcastAddress = process.argv[2] || '255.255.255.255';
const deviceId = Number(process.argv[3] || 1234);
const E = Bacnet.enum;

const device = new Bacnet({ port: 47808, interface: '0.0.0.0', broadcastAddress, apduTimeout: 3000 });
device.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
device._transport.on('listening', () => console.log('ready'));

device.on('whoIs', (msg) => {
  console.log('whoIs from ' + msg.header.sender.address);
  device.iAmResponse(null, deviceId, E.Segmentation.NO_SEGMENTATION, 999);
});
device.on('readProperty', (msg) => {
  const p = msg.payload;
  console.log('readProperty ' + p.objectId.type + ':' + p.objectId.instance + ' ' + p.property.id);
  device.readPropertyResponse(msg.header.sender, msg.invokeId, p.objectId, p.property,
                              [{ type: E.ApplicationTag.REAL, value: 21.5 }]);
});
device.on('writeProperty', (msg) => {
  console.log('writeProperty');
  device.simpleAckResponse(msg.header.sender, msg.service, msg.invokeId);
});
process.on('SIGTERM', () => { device.close(); process.exit(0); });
