'''Authorisation service: org.freedesktop.PolicyKit1 at /org/freedesktop/PolicyKit1/Authority.

CheckAuthorization decides by action and by the subject's bus name. Only subjects of kind
"system-bus-name" can be authorised. A request is granted when its action was allowed for
every caller, or for the caller's bus name; everything else is refused (not authorised, no
challenge). Every call is recorded (org.freedesktop.DBus.Mock GetCalls).

  parameters  {"allowed": ["com.example.Action"]}     allowed for every caller
  Mock        SetAllowed(actions)                     replaces the actions allowed for everyone
              AllowCaller(action, bus_name)           allows @action for that caller only
              Reset()                                 nothing allowed
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PolicyKit1'
MAIN_OBJ = '/org/freedesktop/PolicyKit1/Authority'
MAIN_IFACE = 'org.freedesktop.PolicyKit1.Authority'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'BackendName': 'subject-fake',
        'BackendVersion': '1',
        'BackendFeatures': dbus.UInt32(0, variant_level=1),
    }, signature='sv'))
    mock.allowed_for_all = set(str(a) for a in parameters.get('allowed', []))
    mock.allowed_callers = set()


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})sa{ss}us', out_signature='(bba{ss})')
def CheckAuthorization(self, subject, action_id, _details, _flags, _cancellation_id):
    kind, subject_details = subject
    allowed = False
    if kind == 'system-bus-name':
        name = str(subject_details.get('name', ''))
        allowed = action_id in self.allowed_for_all or (str(action_id), name) in self.allowed_callers
    return (allowed, False, dbus.Dictionary({}, signature='ss'))


@dbus.service.method(MOCK_IFACE, in_signature='as', out_signature='')
def SetAllowed(self, actions):
    self.allowed_for_all = set(str(a) for a in actions)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def AllowCaller(self, action, bus_name):
    self.allowed_callers.add((str(action), str(bus_name)))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Reset(self):
    self.allowed_for_all = set()
    self.allowed_callers = set()
