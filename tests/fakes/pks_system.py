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

Like the service manager behind it, it knows which services run: StartService and RestartService
make one run, StopService makes it stop, and a StartService of a service that runs succeeds and
does nothing else (recorded all the same, never passed on). A service passed on to a stand-in
(below) stops running when the stand-in leaves the bus, as a unit whose process ended. Services
that run from the start:
  parameters  {"running": ["mdnsd"]}
  Mock        Running() -> as                       the services that run now

A successful StartService, ReloadService, StopService or RestartService of one service can also
be passed on to a stand-in for that service (sim/avahi_adapter.py): its Start, Reload, Stop
(Restart: Stop, then Start) on com.vesk.Sim.AvahiAdapter, on this bus or the given address:
  parameters  {"forward": {"service": "mdns-responder-posix", "address": "unix:path=..."}}
A failed hand-on prints "PolicyKitSystem: forwarding <method> <service> failed: <error name>";
the call's own outcome is unchanged.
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


FORWARD_NAME = 'com.vesk.Sim.AvahiAdapter'
FORWARD_PATH = '/com/vesk/Sim/AvahiAdapter'
FORWARD_IFACE = 'com.vesk.Sim.Responder'
FORWARD_METHODS = {'StartService': ['Start'], 'ReloadService': ['Reload'], 'StopService': ['Stop'],
                   'RestartService': ['Stop', 'Start']}


def load(mock, parameters):
    mock.refusals = {}
    mock.running = {str(name) for name in parameters.get('running', [])}
    forward = parameters.get('forward')
    mock.forward_service = str(forward['service']) if forward else None
    mock.forward_bus = None
    if forward:
        address = forward.get('address')
        mock.forward_bus = dbus.bus.BusConnection(str(address)) if address else None

        def stand_in_changed(_name, _old_owner, new_owner):
            if not new_owner:
                mock.running.discard(mock.forward_service)
        (mock.forward_bus or mock.connection).add_signal_receiver(
            stand_in_changed, 'NameOwnerChanged', 'org.freedesktop.DBus', 'org.freedesktop.DBus',
            '/org/freedesktop/DBus', arg0=FORWARD_NAME)
    for method, (name, message) in parameters.get('refuse', {}).items():
        mock.refusals[str(method)] = (str(name), str(message))


def _act(mock, method, args):
    target = ' '.join(str(a) for a in args)
    refusal = mock.refusals.get(method)
    outcome = refusal[0] if refusal else 'ok'
    print(f'PolicyKitSystem: {method} {target}'.rstrip() + f' -> {outcome}', flush=True)
    if refusal:
        raise dbus.exceptions.DBusException(refusal[1], name=refusal[0])
    service = str(args[0]) if args else None
    if method == 'StartService' and service in mock.running:
        return
    if method in ('StartService', 'RestartService'):
        mock.running.add(service)
    elif method == 'StopService':
        mock.running.discard(service)
    if service is not None and service == mock.forward_service and method in FORWARD_METHODS:
        _forward(mock, method, service)


def _forward(mock, method, service):
    bus = mock.forward_bus or mock.connection
    # Asynchronous, so the caller's reply never waits on the stand-in; one connection keeps the order.
    for target in FORWARD_METHODS[method]:
        bus.call_async(FORWARD_NAME, FORWARD_PATH, FORWARD_IFACE, target, '', (), lambda *_: None,
                       lambda e, m=method: print(f'PolicyKitSystem: forwarding {m} {service} failed: '
                                                 f'{e.get_dbus_name()}', flush=True))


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


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Running(self):
    _unrecord(self, 'Running')
    return sorted(self.running)
