// The Bluetooth transports load as modules from here.
export {};
