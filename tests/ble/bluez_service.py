#!/usr/bin/python3
"""A BlueZ-shaped service for tests: org.bluez on a private D-Bus, with
adapters, LE devices and their GATT services and characteristics, as BlueZ 5
exports them (ObjectManager at /, Adapter1, Device1, GattService1,
GattCharacteristic1, PropertiesChanged on every change).

The tests drive it through the interface test.zedad.Fixture1 at /fixture:
adding adapters and devices, advertising while discovery runs, notifying,
dropping links, making a device vanish in the middle of a write, holding
connects. BlueZ restarting is this process ending and a new one starting.

    bluez_service.py ADDRESS     (prints "ready" once it owns org.bluez)
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BLUEZ = "org.bluez"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
PROPS = "org.freedesktop.DBus.Properties"
OBJECTS = "org.freedesktop.DBus.ObjectManager"
FIXTURE = "test.zedad.Fixture1"


class Failed(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text)
        self._dbus_error_name = name


class Obj(dbus.service.Object):
    """An exported object with properties per interface."""

    def __init__(self, root, path):
        dbus.service.Object.__init__(self)
        self.root = root
        self.path = path
        self.props = {}
        self.exported = False

    def export(self):
        if self.exported:
            return
        self.add_to_connection(self.root.bus, self.path)
        self.exported = True
        self.root.InterfacesAdded(dbus.ObjectPath(self.path), self.props)

    def unexport(self):
        if not self.exported:
            return
        self.remove_from_connection()
        self.exported = False
        self.root.InterfacesRemoved(dbus.ObjectPath(self.path), list(self.props.keys()))

    def set(self, iface, **changes):
        self.props[iface].update(changes)
        if self.exported:
            self.PropertiesChanged(iface, changes, [])

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface not in self.props or name not in self.props[iface]:
            raise Failed("org.freedesktop.DBus.Error.InvalidArgs", "No such property " + name)
        return self.props[iface][name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props.get(iface, {})

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, name, value):
        self.on_set(iface, name, value)

    def on_set(self, iface, name, value):
        raise Failed("org.freedesktop.DBus.Error.PropertyReadOnly", "Property is read-only")

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.objects = {}
        self.calls = []
        dbus.service.Object.__init__(self, bus, "/")

    @dbus.service.method(OBJECTS, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        self.calls.append("GetManagedObjects")
        return {dbus.ObjectPath(p): o.props for p, o in self.objects.items() if o.exported}

    @dbus.service.signal(OBJECTS, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, ifaces):
        pass

    @dbus.service.signal(OBJECTS, signature="oas")
    def InterfacesRemoved(self, path, ifaces):
        pass


class Adapter(Obj):
    def __init__(self, root, name, address, powered, power_fails):
        super().__init__(root, "/org/bluez/" + name)
        self.power_fails = power_fails
        self.devices = []
        self.props = {ADAPTER: {
            "Address": dbus.String(address), "Name": dbus.String(name), "Alias": dbus.String(name),
            "Powered": dbus.Boolean(powered), "Discovering": dbus.Boolean(False),
            "UUIDs": dbus.Array([], signature="s")}}

    def on_set(self, iface, name, value):
        if iface == ADAPTER and name == "Powered":
            self.root.calls.append("Powered=%s" % bool(value))
            if self.power_fails:
                raise Failed("org.bluez.Error.Blocked", "Blocked through rfkill")
            self.set(ADAPTER, Powered=dbus.Boolean(value))
            return
        super().on_set(iface, name, value)

    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, f):
        self.root.calls.append("SetDiscoveryFilter")

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        self.root.calls.append("StartDiscovery")
        if not self.props[ADAPTER]["Powered"]:
            raise Failed("org.bluez.Error.NotReady", "Resource Not Ready")
        if self.props[ADAPTER]["Discovering"]:
            raise Failed("org.bluez.Error.InProgress", "Operation already in progress")
        self.set(ADAPTER, Discovering=dbus.Boolean(True))
        for d in self.devices:
            if d.in_range:
                d.advertise()

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        self.root.calls.append("StopDiscovery")
        if not self.props[ADAPTER]["Discovering"]:
            raise Failed("org.bluez.Error.Failed", "No discovery started")
        self.set(ADAPTER, Discovering=dbus.Boolean(False))
        # BlueZ forgets the signal strength of everything when discovery stops.
        for d in self.devices:
            if "RSSI" in d.props[DEVICE]:
                del d.props[DEVICE]["RSSI"]
                if d.exported:
                    d.PropertiesChanged(DEVICE, {}, ["RSSI"])

    def discovering(self):
        return bool(self.props[ADAPTER]["Discovering"])


class Device(Obj):
    def __init__(self, root, adapter, address, name, rssi, uuids):
        super().__init__(root, adapter.path + "/dev_" + address.replace(":", "_"))
        self.adapter = adapter
        self.name = name
        self.rssi = rssi
        self.uuids = uuids
        self.in_range = True
        self.services = []
        self.hold_connect = False
        self.pending = []
        self.vanish_on_write = False
        self.props = {DEVICE: {
            "Address": dbus.String(address), "AddressType": dbus.String("random"),
            "Alias": dbus.String(name or address.replace(":", "-")),
            "UUIDs": dbus.Array([], signature="s"), "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False), "Paired": dbus.Boolean(False),
            "Adapter": dbus.ObjectPath(adapter.path)}}

    def advertise(self):
        if not self.adapter.discovering() or not self.in_range:
            return
        changes = {"RSSI": dbus.Int16(self.rssi),
                   "UUIDs": dbus.Array(self.uuids, signature="s")}
        if self.name:
            changes["Name"] = dbus.String(self.name)
        if not self.exported:
            self.props[DEVICE].update(changes)
            self.export()
        else:
            self.set(DEVICE, **changes)

    def connected(self):
        return bool(self.props[DEVICE]["Connected"])

    def link_up(self):
        self.set(DEVICE, Connected=dbus.Boolean(True))
        for s in self.services:
            s.export()
            for c in s.chars:
                c.export()
        self.set(DEVICE, ServicesResolved=dbus.Boolean(True))

    def link_down(self):
        if not self.connected():
            return
        for s in self.services:
            for c in s.chars:
                c.notifying = False
                c.unexport()
            s.unexport()
        self.set(DEVICE, ServicesResolved=dbus.Boolean(False))
        self.set(DEVICE, Connected=dbus.Boolean(False))

    def vanish(self):
        self.link_down()
        self.unexport()
        self.adapter.devices.remove(self)
        del self.root.objects[self.path]

    @dbus.service.method(DEVICE, async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        self.root.calls.append("Connect " + self.path)
        if self.connected():
            return ok()
        if self.hold_connect or not self.in_range:
            # No answer until released (a device out of range never answers).
            self.pending.append((ok, err))
            return
        self.link_up()
        ok()

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        self.root.calls.append("Disconnect " + self.path)
        self.link_down()

    def release(self):
        pending, self.pending = self.pending, []
        for ok, err in pending:
            if self.in_range:
                self.link_up()
                ok()
            else:
                err(Failed("org.bluez.Error.Failed", "le-connection-abort-by-local"))


class Service(Obj):
    def __init__(self, root, device, index, uuid):
        super().__init__(root, "%s/service%04x" % (device.path, index))
        self.device = device
        self.chars = []
        self.props = {SERVICE: {"UUID": dbus.String(uuid), "Primary": dbus.Boolean(True),
                                "Device": dbus.ObjectPath(device.path)}}


class Characteristic(Obj):
    def __init__(self, root, service, index, uuid, flags, value, mtu, broken):
        super().__init__(root, "%s/char%04x" % (service.path, index))
        self.service = service
        self.notifying = False
        self.written = []
        props = {"Service": dbus.ObjectPath(service.path), "Value": dbus.Array(value, signature="y"),
                 "Notifying": dbus.Boolean(False), "Flags": dbus.Array(flags, signature="s")}
        if not broken:
            props["UUID"] = dbus.String(uuid)
        if mtu:
            props["MTU"] = dbus.UInt16(mtu)
        self.props = {CHAR: props}
        self.flags = flags

    def check(self, flag, text):
        if not self.service.device.connected():
            raise Failed("org.bluez.Error.Failed", "Not connected")
        if flag not in self.flags:
            raise Failed("org.bluez.Error.NotPermitted", text)

    @dbus.service.method(CHAR, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        self.check("read", "Read not permitted")
        return dbus.Array(self.props[CHAR]["Value"], signature="y")

    @dbus.service.method(CHAR, in_signature="aya{sv}", async_callbacks=("ok", "err"))
    def WriteValue(self, value, options, ok, err):
        try:
            self.check("write", "Write not permitted")
        except Failed as e:
            return err(e)
        device = self.service.device
        if device.vanish_on_write:
            # The device goes out of range with the write in flight: the
            # link and the object go first, then the write fails.
            device.vanish()
            return err(Failed("org.bluez.Error.Failed", "Not connected"))
        self.written.append(bytes(value))
        self.root.calls.append("WriteValue %s %s" % (self.path, options.get("type", "")))
        self.props[CHAR]["Value"] = dbus.Array(value, signature="y")
        ok()

    @dbus.service.method(CHAR)
    def StartNotify(self):
        self.check("notify", "Notify not permitted")
        self.notifying = True
        self.set(CHAR, Notifying=dbus.Boolean(True))

    @dbus.service.method(CHAR)
    def StopNotify(self):
        self.notifying = False
        self.set(CHAR, Notifying=dbus.Boolean(False))


class Fixture(dbus.service.Object):
    def __init__(self, root):
        self.root = root
        dbus.service.Object.__init__(self, root.bus, "/fixture")

    def obj(self, path):
        o = self.root.objects.get(str(path))
        if o is None:
            raise Failed("test.zedad.Error", "no object " + str(path))
        return o

    def add(self, o):
        self.root.objects[o.path] = o
        return dbus.ObjectPath(o.path)

    @dbus.service.method(FIXTURE, in_signature="ssbb", out_signature="o")
    def AddAdapter(self, name, address, powered, power_fails):
        a = Adapter(self.root, name, address, powered, power_fails)
        self.add(a)
        a.export()
        return a.path

    @dbus.service.method(FIXTURE, in_signature="ossnas", out_signature="o")
    def AddDevice(self, adapter, address, name, rssi, uuids):
        a = self.obj(adapter)
        d = Device(self.root, a, address, name, int(rssi), [str(u) for u in uuids])
        a.devices.append(d)
        self.add(d)
        d.advertise()
        return d.path

    @dbus.service.method(FIXTURE, in_signature="os", out_signature="o")
    def AddService(self, device, uuid):
        d = self.obj(device)
        s = Service(self.root, d, 0x10 * (len(d.services) + 1), uuid)
        d.services.append(s)
        return self.add(s)

    @dbus.service.method(FIXTURE, in_signature="osasayqb", out_signature="o")
    def AddCharacteristic(self, service, uuid, flags, value, mtu, broken):
        s = self.obj(service)
        c = Characteristic(self.root, s, int(s.path[-4:], 16) + 2 * (len(s.chars) + 1), uuid,
                           [str(f) for f in flags], value, int(mtu), bool(broken))
        s.chars.append(c)
        return self.add(c)

    @dbus.service.method(FIXTURE, in_signature="osn")
    def Advertise(self, device, name, rssi):
        d = self.obj(device)
        d.name = str(name) or d.name
        d.rssi = int(rssi)
        d.advertise()

    @dbus.service.method(FIXTURE, in_signature="oay", out_signature="b")
    def Notify(self, char, value):
        c = self.obj(char)
        if not c.notifying:
            return False
        c.set(CHAR, Value=dbus.Array(value, signature="y"))
        return True

    @dbus.service.method(FIXTURE, in_signature="o")
    def DropLink(self, device):
        self.obj(device).link_down()

    @dbus.service.method(FIXTURE, in_signature="ob")
    def SetInRange(self, device, in_range):
        d = self.obj(device)
        d.in_range = bool(in_range)
        if not in_range:
            d.link_down()

    @dbus.service.method(FIXTURE, in_signature="o")
    def VanishOnWrite(self, device):
        self.obj(device).vanish_on_write = True

    @dbus.service.method(FIXTURE, in_signature="ob")
    def HoldConnect(self, device, hold):
        d = self.obj(device)
        d.hold_connect = bool(hold)
        if not hold:
            d.release()

    @dbus.service.method(FIXTURE, in_signature="oay")
    def SetValue(self, char, value):
        self.obj(char).props[CHAR]["Value"] = dbus.Array(value, signature="y")

    @dbus.service.method(FIXTURE, in_signature="o", out_signature="aay")
    def Written(self, char):
        return [dbus.ByteArray(w) for w in self.obj(char).written]

    @dbus.service.method(FIXTURE, out_signature="as")
    def Calls(self):
        return self.root.calls

    @dbus.service.method(FIXTURE, in_signature="o", out_signature="b")
    def Connected(self, device):
        return self.obj(device).connected()


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    root = Root(bus)
    Fixture(root)
    name = dbus.service.BusName(BLUEZ, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # Ends with the bus (or SIGTERM).
    bus.call_on_disconnection(lambda _: loop.quit())
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name


if __name__ == "__main__":
    main()
