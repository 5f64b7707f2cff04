'''Service manager: org.freedesktop.systemd1 at /org/freedesktop/systemd1.

org.freedesktop.systemd1.Manager GetUnit(s) -> (o) for the configured units; an unknown
unit fails with org.freedesktop.systemd1.NoSuchUnit "Unit <name> not loaded.". Each unit
is an object at /org/freedesktop/systemd1/unit/<escaped name> whose
org.freedesktop.systemd1.Unit properties Id and ActiveState are read through
org.freedesktop.DBus.Properties. GetUnit calls are recorded (GetCalls on the main object).

  parameters  {"units": {"mdnsd.service": "active", "odd.service": 7}}
              (a state that is no string is served with its JSON type; a null state makes
              a unit that GetUnit knows but whose object is gone, so reading it fails)
              {"get_unit_wrong_type": true}   GetUnit answers "(s)" instead of "(o)"
  Mock        SetUnitState(unit, v state)     add the unit or change its ActiveState
              RemoveUnit(unit)                unit becomes unknown
Control calls (on org.freedesktop.DBus.Mock) are not recorded.
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SYSTEM_BUS = True


def unit_path(name):
    # systemd's bus label escaping: every byte that is not a letter or digit becomes _xx.
    label = ''.join(c if c.isascii() and c.isalnum() else '_%02x' % ord(c) for c in name)
    return f'{MAIN_OBJ}/unit/{label}'


def _state_value(state):
    if state is None:
        return None
    if isinstance(state, bool):
        return dbus.Boolean(state)
    if isinstance(state, int):
        return dbus.Int32(state)
    return dbus.String(state)


def _set_unit(mock, name, state):
    path = unit_path(name)
    if state is None:
        if path in mockobject.objects:
            mock.RemoveObject(path)
        mock.units[name] = path
        return
    if path in mockobject.objects:
        mockobject.objects[path].UpdateProperties(UNIT_IFACE, {'ActiveState': state})
    else:
        mock.AddObject(path, UNIT_IFACE, {'Id': dbus.String(name), 'ActiveState': state}, [])
    mock.units[name] = path


def _unrecord(mock, method):
    # Control calls steer the fake; only the service's own methods belong in the call log.
    if mock.call_log and mock.call_log[-1][1] == method:
        mock.call_log.pop()


def load(mock, parameters):
    mock.units = {}
    mock.get_unit_wrong_type = bool(parameters.get('get_unit_wrong_type', False))
    mock.AddProperties(MAIN_IFACE, {'Version': dbus.String('mock')})
    for name, state in parameters.get('units', {}).items():
        _set_unit(mock, str(name), _state_value(state))


@dbus.service.method(MAIN_IFACE, in_signature='s')
def GetUnit(self, name):
    path = self.units.get(str(name))
    if path is None:
        raise dbus.exceptions.DBusException(f'Unit {name} not loaded.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    if self.get_unit_wrong_type:
        return dbus.String(path)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='sv', out_signature='')
def SetUnitState(self, name, state):
    _unrecord(self, 'SetUnitState')
    _set_unit(self, str(name), state)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveUnit(self, name):
    _unrecord(self, 'RemoveUnit')
    path = self.units.pop(str(name), None)
    if path is not None:
        self.RemoveObject(path)
