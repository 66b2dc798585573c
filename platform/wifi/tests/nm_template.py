'''NetworkManager for the tests: python3-dbusmock's template, with the parts a join needs
the way the daemon behaves.

The stock template keeps only a profile's SSID, answers AddAndActivateConnection by
replacing the profile of the same name, has no LastScan, no ActiveAccessPoint and no
autoconnect. Here every profile keeps the settings it was sent (secrets apart from
GetSettings, answered by GetSecrets), every add makes a new profile, a volatile profile
goes when its connection goes down, Device.Disconnect blocks autoconnect on the device,
RequestScan moves LastScan on, and every call that sends settings is recorded for the
tests to read (Recorded on the main object).
'''

import dbus
from gi.repository import GLib

import dbusmock
from dbusmock import MOCK_IFACE
from dbusmock.templates.networkmanager import *  # noqa: F401,F403 the stock mock methods
from dbusmock.templates import networkmanager as base

SECRET_KEYS = {'psk', 'wep-key0', 'wep-key1', 'wep-key2', 'wep-key3', 'password', 'leap-password'}
DEFAULT_LAST_SCAN = 1000

STATE = {
    'recorded': [],      # (method, description)
    'blocked': set(),    # devices whose autoconnect a Disconnect blocked
    'keys': {},          # access point -> the key it takes (absent: any)
    'autoconnect': False,
    'pending': {},       # device -> access points that appear with the next scan
    'count': 0,
    'calls': {},         # method -> how often the profiles were asked
}


def counted(name):
    STATE['calls'][name] = STATE['calls'].get(name, 0) + 1


def show(v):
    if isinstance(v, dbus.Boolean):
        return 'b:' + ('true' if v else 'false')
    if isinstance(v, dbus.String):
        return 's:' + str(v)
    for kind, sig in ((dbus.UInt32, 'u'), (dbus.Int32, 'i'), (dbus.UInt64, 't'), (dbus.Int64, 'x'), (dbus.Byte, 'y')):
        if isinstance(v, kind):
            return sig + ':' + str(int(v))
    if isinstance(v, (dbus.Array, dbus.ByteArray, bytes)) and (
            not isinstance(v, dbus.Array) or v.signature == 'y'):
        raw = bytes(v)
        if all(32 <= b < 127 for b in raw):
            return 'ay:' + raw.decode('ascii')
        return 'ay:0x' + raw.hex()
    if isinstance(v, dbus.Array):
        return 'a' + v.signature + ':' + ','.join(show(x) for x in v)
    return type(v).__name__ + ':' + repr(v)


def describe(settings, extra=None):
    lines = []
    for group in settings:
        for key in settings[group]:
            lines.append(f'{group}.{key}={show(settings[group][key])}')
    for key, value in (extra or {}).items():
        lines.append(f'{key}={show(value)}')
    return '\n'.join(sorted(lines))


def record(method, text):
    STATE['recorded'].append((method, text))


def ssid_of(settings):
    return bytes(settings.get('802-11-wireless', {}).get('ssid', []))


def strip_secrets(settings):
    out = {}
    for group, values in settings.items():
        out[group] = {k: v for k, v in values.items() if k not in SECRET_KEYS}
    return out


def get_settings(self):
    counted('GetSettings')
    return dbus.Dictionary({g: dbus.Dictionary(v, signature='sv') for g, v in strip_secrets(self.settings).items()},
                           signature='sa{sv}')


def get_secrets(self, setting):
    counted('GetSecrets')
    values = {k: v for k, v in self.settings.get(str(setting), {}).items() if k in SECRET_KEYS}
    return dbus.Dictionary({setting: dbus.Dictionary(values, signature='sv')}, signature='sa{sv}')


def apply_update(self, settings, flags):
    old = self.settings
    new = {str(g): dict(v) for g, v in settings.items()}
    # Secrets the update leaves out are kept, as the daemon does.
    for group, values in old.items():
        for k, v in values.items():
            if k in SECRET_KEYS and group in new and k not in new[group]:
                new[group][k] = v
    if 'connection' in new and 'uuid' not in new['connection'] and 'uuid' in old.get('connection', {}):
        new['connection']['uuid'] = old['connection']['uuid']
    self.settings = new
    # Without the volatile flag the profile is no longer volatile; to-disk saves it.
    self.volatile = bool(flags & 0x10)
    if flags & 0x1:
        self.unsaved = False
    self.EmitSignal(base.CSETTINGS_IFACE, 'Updated', '', [])


def connection_update(self, settings):
    record('Update', describe(settings))
    apply_update(self, settings, 0x1)


def connection_update2(self, settings, flags, args):
    record('Update2', describe(settings, {'flags': dbus.UInt32(flags)}))
    apply_update(self, settings, int(flags))
    return dbus.Dictionary({}, signature='sv')


def add_profile(settings, unsaved=False, volatile=False):
    '''A new stored profile of exactly these settings (plus a uuid when none is given).'''
    settings_obj = dbusmock.get_object(base.SETTINGS_OBJ)
    connections = settings_obj.Get(base.SETTINGS_IFACE, 'Connections')
    while True:
        STATE['count'] += 1
        path = dbus.ObjectPath(base.SETTINGS_OBJ + '/' + str(STATE['count']))
        if path not in connections:
            break
    stored = {str(g): dict(v) for g, v in settings.items()}
    stored.setdefault('connection', {})
    if 'uuid' not in stored['connection']:
        stored['connection']['uuid'] = dbus.String(f'00000000-0000-4000-8000-{STATE["count"]:012d}')
    main = dbusmock.get_object(base.MAIN_OBJ)
    main.AddObject(path, base.CSETTINGS_IFACE, {'Unsaved': unsaved}, [
        ('Delete', '', '', 'self.ConnectionDelete(self)'),
        ('GetSettings', '', 'a{sa{sv}}', get_settings),
        ('GetSecrets', 's', 'a{sa{sv}}', get_secrets),
        ('Update', 'a{sa{sv}}', '', connection_update),
        ('Update2', 'a{sa{sv}}ua{sv}', 'a{sv}', connection_update2),
    ])
    obj = dbusmock.get_object(path)
    obj.settings = stored
    obj.connection_path = str(path)
    obj.volatile = volatile
    obj.unsaved = unsaved
    obj.ConnectionDelete = base.ConnectionDelete
    main.object_manager_emit_added(path)
    connections.append(path)
    settings_obj.Set(base.SETTINGS_IFACE, 'Connections', connections)
    settings_obj.EmitSignal(base.SETTINGS_IFACE, 'NewConnection', 'o', [path])
    return path


def access_points(dev_path):
    return list(dbusmock.get_object(dev_path).access_points)


def device_active(dev_path):
    return str(dbusmock.get_object(dev_path).Get(base.DEVICE_IFACE, 'ActiveConnection'))


def deactivate(nm, active_path, autoconnect):
    if active_path not in [str(a) for a in nm.Get(base.MANAGER_IFACE, 'ActiveConnections')]:
        return
    ac = dbusmock.get_object(active_path)
    conn_path = str(ac.Get(base.ACTIVE_CONNECTION_IFACE, 'Connection'))
    devices = [str(d) for d in ac.Get(base.ACTIVE_CONNECTION_IFACE, 'Devices')]
    for dev in devices:
        base.RemoveActiveConnection(nm, dev, active_path)
        dbusmock.get_object(dev).Set(base.WIRELESS_DEVICE_IFACE, 'ActiveAccessPoint', dbus.ObjectPath('/'))
    settings_obj = dbusmock.get_object(base.SETTINGS_OBJ)
    if conn_path in [str(c) for c in settings_obj.Get(base.SETTINGS_IFACE, 'Connections')]:
        conn = dbusmock.get_object(conn_path)
        if getattr(conn, 'volatile', False):
            base.ConnectionDelete(conn)
    if autoconnect and STATE['autoconnect']:
        for dev in devices:
            if dev not in STATE['blocked']:
                autoconnect_device(nm, dev, conn_path)


def autoconnect_device(nm, dev_path, skip):
    '''What the daemon does with a free device: bring up a stored profile that may autoconnect.'''
    settings_obj = dbusmock.get_object(base.SETTINGS_OBJ)
    for path in settings_obj.Get(base.SETTINGS_IFACE, 'Connections'):
        if str(path) == skip:
            continue
        s = dbusmock.get_object(path).settings
        if not s.get('connection', {}).get('autoconnect', True):
            continue
        if str(s.get('802-11-wireless', {}).get('mode', 'infrastructure')) == 'adhoc':
            continue
        for ap in access_points(dev_path):
            if bytes(dbusmock.get_object(ap).Get(base.ACCESS_POINT_IFACE, 'Ssid')) == ssid_of(s):
                activate(nm, str(path), dev_path, ap)
                return


def activate(nm, conn_path, dev_path, ap_path):
    conn = dbusmock.get_object(conn_path)
    s = conn.settings
    old = device_active(dev_path)
    if old != '/':
        deactivate(nm, old, False)
    STATE['blocked'].discard(dev_path)
    wifi = s.get('802-11-wireless', {})
    adhoc = str(wifi.get('mode', 'infrastructure')) == 'adhoc'
    ap = '/'
    if not adhoc:
        for candidate in access_points(dev_path):
            if str(ap_path) not in ('/', candidate):
                continue
            if bytes(dbusmock.get_object(candidate).Get(base.ACCESS_POINT_IFACE, 'Ssid')) == ssid_of(s):
                ap = candidate
                break
        if ap == '/':
            raise dbus.exceptions.DBusException('no access point of that network',
                                                name=base.MANAGER_IFACE + '.UnknownConnection')
    ok = True
    if ap in STATE['keys']:
        sec = s.get('802-11-wireless-security', {})
        given = sec.get('psk', sec.get('wep-key0'))
        ok = given is not None and str(given) == STATE['keys'][ap]
    actives = [str(a) for a in nm.Get(base.MANAGER_IFACE, 'ActiveConnections')]
    n = 0
    while '/org/freedesktop/NetworkManager/ActiveConnection/' + str(n) in actives:
        n += 1
    state = 2 if ok else 4
    active = base.AddActiveConnection(nm, [dev_path], conn_path, ap, str(n), dbus.UInt32(state))
    dev = dbusmock.get_object(dev_path)
    if ok:
        dev.Set(base.WIRELESS_DEVICE_IFACE, 'ActiveAccessPoint', dbus.ObjectPath(ap))
    else:
        # A wrong key: the connection is down and the device reports the failure.
        dev.Set(base.DEVICE_IFACE, 'State', dbus.UInt32(120))
    return dbus.ObjectPath(active)


def nm_activate(self, conn, dev, ap):
    record('ActivateConnection', f'connection={conn}\nspecific-object={ap}')
    return activate(self, str(conn), str(dev), str(ap))


def nm_deactivate(self, active):
    record('DeactivateConnection', str(active))
    deactivate(self, str(active), True)


def nm_add_and_activate(self, settings, dev, ap):
    record('AddAndActivateConnection', describe(settings, {'specific-object': dbus.String(ap)}))
    path = add_profile(settings)
    return (path, activate(self, str(path), str(dev), str(ap)))


def nm_add_and_activate2(self, settings, dev, ap, options):
    extra = {'specific-object': dbus.String(ap)}
    extra.update({'options.' + str(k): v for k, v in options.items()})
    record('AddAndActivateConnection2', describe(settings, extra))
    persist = str(options.get('persist', 'disk'))
    path = add_profile(settings, unsaved=persist != 'disk', volatile=persist == 'volatile')
    return (path, activate(self, str(path), str(dev), str(ap)), dbus.Dictionary({}, signature='sv'))


def list_connections(self):
    counted('ListConnections')
    return self.Get(base.SETTINGS_IFACE, 'Connections')


def settings_add(self, settings):
    record('AddConnection', describe(settings))
    return add_profile(settings)


def settings_add_unsaved(self, settings):
    record('AddConnectionUnsaved', describe(settings))
    return add_profile(settings, unsaved=True)


def settings_add2(self, settings, flags, args):
    record('AddConnection2', describe(settings, {'flags': dbus.UInt32(flags)}))
    return (add_profile(settings, unsaved=not flags & 0x1, volatile=bool(flags & 0x4)),
            dbus.Dictionary({}, signature='sv'))


def device_disconnect(self):
    record('Disconnect', self.__dbus_object_path__)
    STATE['blocked'].add(self.__dbus_object_path__)
    active = device_active(self.__dbus_object_path__)
    if active != '/':
        deactivate(dbusmock.get_object(base.MANAGER_OBJ), active, False)


def request_scan(self, options):
    record('RequestScan', describe({'options': options}))
    dev_path = self.__dbus_object_path__

    def finish():
        dev = dbusmock.get_object(dev_path)
        pending = STATE['pending'].pop(dev_path, [])
        if pending:
            dev.access_points.extend(pending)
            dev.Set(base.WIRELESS_DEVICE_IFACE, 'AccessPoints', dbus.Array(dev.access_points, signature='o'))
        dev.Set(base.WIRELESS_DEVICE_IFACE, 'LastScan',
                dbus.Int64(dev.Get(base.WIRELESS_DEVICE_IFACE, 'LastScan') + 1000))
        return False

    # The list changes a moment after the request, as a scan takes time.
    GLib.timeout_add(30, finish)


@dbus.service.method(MOCK_IFACE, in_signature='ssi', out_signature='s')
def AddWiFiDevice(self, device_name, iface_name, state):
    path = base.AddWiFiDevice(self, device_name, iface_name, state)
    dev = dbusmock.get_object(path)
    dev.AddProperties(base.WIRELESS_DEVICE_IFACE, {'LastScan': dbus.Int64(DEFAULT_LAST_SCAN),
                                                   'ActiveAccessPoint': dbus.ObjectPath('/')})
    dev.AddMethods(base.WIRELESS_DEVICE_IFACE, [('RequestScan', 'a{sv}', '', request_scan)])
    dev.AddMethods(base.DEVICE_IFACE, [('Disconnect', '', '', device_disconnect)])
    return path


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ss)')
def Recorded(_self):
    return dbus.Array(STATE['recorded'], signature='(ss)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearRecorded(_self):
    STATE['recorded'].clear()


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='u')
def CallCount(_self, name):
    '''How often ListConnections, GetSettings or GetSecrets was asked.'''
    return dbus.UInt32(STATE['calls'].get(str(name), 0))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearCallCounts(_self):
    STATE['calls'].clear()


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='s')
def Activate(_self, conn, dev, ap):
    '''Brings a profile up as a user would, outside the code under test.'''
    return str(activate(dbusmock.get_object(base.MANAGER_OBJ), str(conn), str(dev), str(ap)))


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetAccessPointKey(_self, ap_path, key):
    STATE['keys'][str(ap_path)] = str(key)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetAutoconnect(_self, on):
    STATE['autoconnect'] = bool(on)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def DeferAccessPoint(_self, dev_path, ap_path):
    '''The access point leaves the list until the next scan brings it back.'''
    dev = dbusmock.get_object(dev_path)
    dev.access_points.remove(ap_path)
    dev.Set(base.WIRELESS_DEVICE_IFACE, 'AccessPoints', dbus.Array(dev.access_points, signature='o'))
    STATE['pending'].setdefault(str(dev_path), []).append(ap_path)


@dbus.service.method(MOCK_IFACE, in_signature='a{sa{sv}}', out_signature='s')
def AddProfile(_self, settings):
    '''A stored profile made outside the code under test (nothing is recorded).'''
    return str(add_profile(settings))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='s')
def ProfileSettings(_self, path):
    '''A profile's settings, secrets included, as the recorded text.'''
    return describe(dbusmock.get_object(path).settings)


def load(mock, parameters):
    base.load(mock, parameters)
    nm = dbusmock.get_object(base.MANAGER_OBJ)
    nm.AddMethods(base.MANAGER_IFACE, [
        ('ActivateConnection', 'ooo', 'o', nm_activate),
        ('DeactivateConnection', 'o', '', nm_deactivate),
        ('AddAndActivateConnection', 'a{sa{sv}}oo', 'oo', nm_add_and_activate),
        ('AddAndActivateConnection2', 'a{sa{sv}}ooa{sv}', 'ooa{sv}', nm_add_and_activate2),
    ])
    settings = dbusmock.get_object(base.SETTINGS_OBJ)
    settings.AddMethods(base.SETTINGS_IFACE, [
        ('ListConnections', '', 'ao', list_connections),
        ('AddConnection', 'a{sa{sv}}', 'o', settings_add),
        ('AddConnectionUnsaved', 'a{sa{sv}}', 'o', settings_add_unsaved),
        ('AddConnection2', 'a{sa{sv}}ua{sv}', 'oa{sv}', settings_add2),
    ])
