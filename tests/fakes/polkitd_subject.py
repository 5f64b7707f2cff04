'''Authorisation service: org.freedesktop.PolicyKit1 at /org/freedesktop/PolicyKit1/Authority.

CheckAuthorization decides by action and by the subject's bus name. Only subjects of kind
"system-bus-name" can be authorised. A request is granted when its action was allowed for
every caller, for the caller's bus name, or for the user the caller runs as; everything else is
refused (not authorised, no challenge). Every call is recorded (org.freedesktop.DBus.Mock
GetCalls), and its verdict printed as one line on stdout:
"polkit: ACTION asked by BUS_NAME uid UID -> allowed|refused" (uid "-" for other subjects).

Like polkitd, it answers a question about a subject of another user only to root and to the
owners of the action (the action file's org.freedesktop.policykit.owner); anyone else gets
org.freedesktop.PolicyKit1.Error.NotAuthorized. A subject that is not on the bus gets the bus
daemon's error, as polkitd passes it on.

  parameters  {"allowed": ["com.example.Action"],     allowed for every caller
               "users": {"com.example.Action": ["unix-user:0"]},   allowed for those users
               "owners": {"com.example.Action": ["unix-user:alice", "unix-user:1001"]}}
  Mock        SetAllowed(actions)                     replaces the actions allowed for everyone
              AllowCaller(action, bus_name)           allows @action for that caller only
              SetOwners(action, identities)           replaces the owners of @action
              Reset()                                 nothing allowed (owners are kept)
'''

import pwd
import sys

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PolicyKit1'
MAIN_OBJ = '/org/freedesktop/PolicyKit1/Authority'
MAIN_IFACE = 'org.freedesktop.PolicyKit1.Authority'
SYSTEM_BUS = True

NOT_AUTHORIZED = 'org.freedesktop.PolicyKit1.Error.NotAuthorized'
NOT_TRUSTED = ('Only trusted callers (e.g. uid 0 or an action owner) can use CheckAuthorization() for '
               'subjects belonging to other identities')


def owner_uids(identities):
    '''uids of "unix-user:NAME" or "unix-user:UID" identities; others name no user here.'''
    uids = set()
    for identity in identities:
        kind, _, user = str(identity).partition(':')
        if kind != 'unix-user' or not user:
            continue
        if user.isdigit():
            uids.add(int(user))
            continue
        try:
            uids.add(pwd.getpwnam(user).pw_uid)
        except KeyError:
            pass
    return uids


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'BackendName': 'subject-fake',
        'BackendVersion': '1',
        'BackendFeatures': dbus.UInt32(0, variant_level=1),
    }, signature='sv'))
    mock.allowed_for_all = set(str(a) for a in parameters.get('allowed', []))
    mock.allowed_callers = set()
    mock.owners = {str(a): owner_uids(ids) for a, ids in parameters.get('owners', {}).items()}
    mock.allowed_users = {str(a): owner_uids(ids) for a, ids in parameters.get('users', {}).items()}


def unix_user(connection, name):
    '''The uid of bus name @name; the bus daemon's error, worded as polkitd words it, if none.'''
    bus = dbus.Interface(connection.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                         'org.freedesktop.DBus')
    try:
        return int(bus.GetConnectionUnixUser(name))
    except dbus.DBusException as e:
        raise dbus.DBusException(f'GDBus.Error:{e.get_dbus_name()}: {e.get_dbus_message()}',
                                 name=e.get_dbus_name()) from None


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})sa{ss}us', out_signature='(bba{ss})',
                     sender_keyword='sender', connection_keyword='connection')
def CheckAuthorization(self, subject, action_id, _details, _flags, _cancellation_id, sender=None, connection=None):
    kind, subject_details = subject
    allowed = False
    name, subject_uid = str(subject_details.get('name', '')), '-'
    if kind == 'system-bus-name':
        subject_uid = unix_user(connection, name)
        asker_uid = unix_user(connection, sender)
        if (asker_uid != subject_uid and asker_uid != 0
                and asker_uid not in self.owners.get(str(action_id), set())):
            raise dbus.DBusException(NOT_TRUSTED, name=NOT_AUTHORIZED)
        allowed = (action_id in self.allowed_for_all or (str(action_id), name) in self.allowed_callers
                   or subject_uid in self.allowed_users.get(str(action_id), set()))
    print(f'polkit: {action_id} asked by {name or "-"} uid {subject_uid} -> {"allowed" if allowed else "refused"}',
          file=sys.stdout, flush=True)
    return (allowed, False, dbus.Dictionary({}, signature='ss'))


@dbus.service.method(MOCK_IFACE, in_signature='as', out_signature='')
def SetAllowed(self, actions):
    self.allowed_for_all = set(str(a) for a in actions)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def AllowCaller(self, action, bus_name):
    self.allowed_callers.add((str(action), str(bus_name)))


@dbus.service.method(MOCK_IFACE, in_signature='sas', out_signature='')
def SetOwners(self, action, identities):
    self.owners[str(action)] = owner_uids(identities)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Reset(self):
    self.allowed_for_all = set()
    self.allowed_callers = set()
    self.allowed_users = {}
