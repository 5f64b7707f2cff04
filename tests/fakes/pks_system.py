'''Service-control service: com.vesk.PolicyKitSystem at /com/vesk/PolicyKitSystem.

Methods StartService, StopService, ReloadService, RestartService take "(s)";
ReloadServiceConfig takes no arguments or "(s)". Every call is recorded in order
(org.freedesktop.DBus.Mock GetCalls gives method name and arguments) and printed to
stdout as "PolicyKitSystem: <method> [<service>] -> ok|<error name>".

A call succeeds with an empty reply unless its method was refused:
  parameters  {"refuse": {"StopService": ["org.example.Error.Denied", "not allowed"]}}
  Mock        Refuse(method, error_name, message)   later calls of method fail so
              AcceptAll()                           every method succeeds again
Control calls (on org.freedesktop.DBus.Mock) are not recorded.
'''


import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'com.vesk.PolicyKitSystem'
MAIN_OBJ = '/com/vesk/PolicyKitSystem'
MAIN_IFACE = 'com.vesk.PolicyKitSystem'
SYSTEM_BUS = True


def _unrecord(mock, method):
    # Control calls steer the fake; only the service's own methods belong in the call log.
    if mock.call_log and mock.call_log[-1][1] == method:
        mock.call_log.pop()


def load(mock, parameters):
    mock.refusals = {}
    for method, (name, message) in parameters.get('refuse', {}).items():
        mock.refusals[str(method)] = (str(name), str(message))


def _act(mock, method, args):
    target = ' '.join(str(a) for a in args)
    refusal = mock.refusals.get(method)
    outcome = refusal[0] if refusal else 'ok'
    print(f'PolicyKitSystem: {method} {target}'.rstrip() + f' -> {outcome}', flush=True)
    if refusal:
        raise dbus.exceptions.DBusException(refusal[1], name=refusal[0])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def StartService(self, service):
    _act(self, 'StartService', [service])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def StopService(self, service):
    _act(self, 'StopService', [service])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def ReloadService(self, service):
    _act(self, 'ReloadService', [service])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def RestartService(self, service):
    _act(self, 'RestartService', [service])


# No in_signature: the call is accepted both without arguments and with one service name.
@dbus.service.method(MAIN_IFACE, out_signature='')
def ReloadServiceConfig(self, *args):
    if len(args) > 1 or any(not isinstance(a, str) for a in args):
        raise dbus.exceptions.DBusException('expected no arguments or one service name',
                                            name='org.freedesktop.DBus.Error.InvalidArgs')
    _act(self, 'ReloadServiceConfig', list(args))


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def Refuse(self, method, error_name, message):
    _unrecord(self, 'Refuse')
    self.refusals[str(method)] = (str(error_name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def AcceptAll(self):
    _unrecord(self, 'AcceptAll')
    self.refusals = {}
