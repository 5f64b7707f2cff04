'''Device information service: com.vesk.BasicDeviceInfo1 at /com/vesk/BasicDeviceInfo1.

Get(as) answers "(a{ss})" with those of the requested keys that the information
dictionary holds (unknown keys are left out). Calls are recorded (GetCalls).

  parameters  {"info": {"ProdShortName": "...", "SerialNumber": "...", "ProdType": "..."},
               "error": ["org.example.Error.Failed", "message"],   answer with this error
               "wrong_type": true}                                answer "(a{sv})" instead
  Mock        SetInfo(a{ss})       replace the dictionary and answer normally again
              SetError(name, msg)  answer every Get with this D-Bus error
              SetWrongType()       answer every Get with a reply of type "(a{sv})"
Control calls (on org.freedesktop.DBus.Mock) are not recorded.
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'com.vesk.BasicDeviceInfo1'
MAIN_OBJ = '/com/vesk/BasicDeviceInfo1'
MAIN_IFACE = 'com.vesk.BasicDeviceInfo1'
SYSTEM_BUS = True


def _unrecord(mock, method):
    # Control calls steer the fake; only the service's own methods belong in the call log.
    if mock.call_log and mock.call_log[-1][1] == method:
        mock.call_log.pop()


def load(mock, parameters):
    mock.info = {str(k): str(v) for k, v in parameters.get('info', {}).items()}
    error = parameters.get('error')
    mock.error = (str(error[0]), str(error[1])) if error else None
    mock.wrong_type = bool(parameters.get('wrong_type', False))


# No out_signature: the reply type follows the mode, so a wrong type can be sent on purpose.
@dbus.service.method(MAIN_IFACE, in_signature='as')
def Get(self, keys):
    if self.error:
        raise dbus.exceptions.DBusException(self.error[1], name=self.error[0])
    found = {str(k): self.info[str(k)] for k in keys if str(k) in self.info}
    if self.wrong_type:
        return dbus.Dictionary({k: dbus.String(v, variant_level=1) for k, v in found.items()},
                               signature='sv')
    return dbus.Dictionary(found, signature='ss')


@dbus.service.method(MOCK_IFACE, in_signature='a{ss}', out_signature='')
def SetInfo(self, info):
    _unrecord(self, 'SetInfo')
    self.info = {str(k): str(v) for k, v in info.items()}
    self.error = None
    self.wrong_type = False


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetError(self, name, message):
    _unrecord(self, 'SetError')
    self.error = (str(name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def SetWrongType(self):
    _unrecord(self, 'SetWrongType')
    self.error = None
    self.wrong_type = True
