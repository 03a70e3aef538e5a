// The Bluetooth device page (renderBleDevice, wirelessButton, bleAfterRender)
// plugs into the shell here. None is defined yet; the shell checks first.
'use strict';
