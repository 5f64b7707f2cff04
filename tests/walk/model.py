'''What the device must show, kept apart from how the plug-in does it.

The model holds the device's observable state (stored settings and the configuration file's
bytes, what the legacy interface has staged, the responder services, the services file's bytes,
the signals each change sends) and is advanced by the walk's rules in step with the real device.
Where the behaviour leaves a choice open, the model holds a range (None: not decided) and says
why at the place.
'''

CONTROL_PATH = '/com/vesk/MDNSSD'
LEGACY_PATH = '/com/vesk/MDNSSD/Legacy'
RESPONDERS = ('mdnsd', 'mdns-responder-posix')

SHORT_NAME, SERIAL = 'VESK C220', '02F1D7CD1234'
PRODUCT_TYPE = 'Network Camera'
FALLBACK_NAME = 'PRODUCT_SHORTNAME - 02F1D7CD0000'
FALLBACK_MAC = '02F1D7CD0000'
HTTP_PORT, HTTPS_PORT, RTSP_PORT = 80, 443, 554
VIEWS = 2
RTSP_TXT = 'path=vesk-media/media.amp?videocodec=h264'
NAME_LIMIT = 63


def rule_error(name):
    '''The friendly name rule that refuses @name (bytes), or None when it is acceptable.'''
    if len(name) == 0:
        return 'Friendly name is empty'
    if len(name) > NAME_LIMIT:
        return 'Friendly name is longer than 63 characters'
    if any(b < 0x20 or b == 0x7f for b in name):
        return 'Friendly name contains control character'
    try:
        name.decode('utf-8')
    except UnicodeDecodeError:
        return 'Friendly name is not valid UTF-8'
    return None


def cut(name, limit):
    '''@name cut to at most @limit bytes at a character boundary, blanks at the cut removed: a
    stream's name is the friendly name with its suffix, and the whole must stay a DNS label.'''
    return name.encode()[:limit].decode('utf-8', 'ignore').rstrip(' \t')


def services_text(name, category_known, mac, rtsp):
    '''The services file for these facts: both web entries (policy "both", HTTPS on), the
    device-type entry of a camera, and one stream per view when the streaming service answers.'''
    entries = [(name, '_http._tcp', HTTP_PORT, None), (name, '_https._tcp', HTTPS_PORT, None)]
    if category_known:
        entries.append((name, '_vesk-video._tcp', HTTP_PORT, f'macaddress={mac}'))
    if rtsp:
        for i in range(1, VIEWS + 1):
            suffix = f' H.264 {i}'
            entries.append((cut(name, NAME_LIMIT - len(suffix)) + suffix, '_rtsp._tcp', RTSP_PORT,
                            f'{RTSP_TXT}&camera={i}'))
    text = ''
    for n, t, p, txt in entries:
        text += f'{n}\n{t}\n{p}\n' + (f'{txt}\n' if txt is not None else '') + '\n'
    return text.encode()


def browse_view(services):
    '''What a browsing client must resolve from a services file: sorted (instance, type, port, TXT).'''
    out = []
    for block in services.decode().split('\n\n'):
        lines = block.split('\n')
        if len(lines) < 3:
            continue
        txt = tuple(t.encode() for t in lines[3:] if t)
        out.append((lines[0], lines[1], int(lines[2]), txt))
    return sorted(out)


class Model:
    def __init__(self):
        self.conf = None            # the configuration file's bytes; None while there is none
        self.enabled = True
        self.name = ''
        self.staged_enabled = None
        self.staged_name = None
        self.services = None        # the services file's bytes as last written; None: none yet
        self.category_known = False
        self.streamer_present = False
        self.streamer_mode = 'present'   # present, late, never, absent: the bus's service file
        self.streamer_running = False
        self.storage_fault = 'none'
        self.info = 'ok'            # ok, error, gone
        self.control_up = True
        self.refused = set()        # service-control methods that fail
        self.reload_missed = False  # a reload that service control did not carry out
        self.polkit_up = True
        # Whether the responder services must run; None after a start or stop that failed: the
        # device retries or not (left open), so nothing is asserted until the next good call.
        self.running = {s: False for s in RESPONDERS}
        self.mac = None             # the active interface's MAC as the file writes it
        # With no active interface the file keeps an earlier MAC: nothing reaches a client
        # then, and which earlier one (the last written, the last seen, the fallback after a
        # new life) is left open; the walk accepts any the device had.
        self.mac_open = False
        self.services_mac_open = False
        self.macs_seen = {FALLBACK_MAC}
        self.signals = []           # (path, property, value) this step must send
        self.reload_due = False     # this step must reload the responder at least once
        self.start_due = False      # this step must start the responder services
        self.touch_forbidden = False  # this step must not start or reload anything

    def begin_step(self):
        self.signals = []
        self.reload_due = self.start_due = self.touch_forbidden = False

    # Storage

    def store(self, enabled, name):
        '''Writes the settings; False when the write fails (the old file stays). A file whose
        directory could not be synced has been replaced all the same, so that write counts.'''
        if self.storage_fault in ('enospc', 'eio'):
            return False
        self.conf = f'Enabled={"yes" if enabled else "no"}\nFriendlyName={name}\n'.encode()
        return True

    # The responder

    def rtsp_answers(self):
        if not self.streamer_present:
            return False
        if not self.streamer_running and self.streamer_mode in ('present', 'late'):
            self.streamer_running = True   # the RTSP query activates it again
        return self.streamer_running

    def write_services(self):
        # A category that could not be had at set-up is asked for again at every write.
        if not self.category_known:
            self.category_known = self.info == 'ok'
        self.services_mac_open = self.mac_open or self.mac is None
        self.services = services_text(self.name, self.category_known, self.mac or FALLBACK_MAC,
                                      self.rtsp_answers())

    def _service_call(self, method, state):
        ok = self.control_up and method not in self.refused
        for s in RESPONDERS:
            self.running[s] = state if ok else None

    def start_responder(self):
        self.write_services()
        self.start_due = True
        self._service_call('StartService', True)
        if self.running[RESPONDERS[0]]:
            self.reload_missed = False

    def stop_responder(self):
        self._service_call('StopService', False)

    def reload(self):
        if not self.enabled:
            self.touch_forbidden = True
            return
        self.write_services()
        self.reload_due = True
        self.reload_missed = not self.control_up or 'ReloadService' in self.refused

    def control_back(self):
        '''Service control is on the bus again: what it did not carry out is asked again, a
        failed start or stop as itself, a missed reload as a reload (which rewrites the file).'''
        self.control_up = True
        self.refused = set()
        pending = None in self.running.values()
        if self.enabled and (pending or self.reload_missed):
            self.write_services()
            if pending:
                self.start_due = True
            else:
                self.reload_due = True
        if pending:
            self.running = {s: self.enabled for s in RESPONDERS}
        self.reload_missed = False

    def bus_restarted(self):
        '''The bus daemon was restarted. The device keeps its settings and what is staged, and
        sends no signal: nothing changed. The peers that were up are new processes, so a fault
        one made is gone; the streaming service ended with its bus. Service control on the new
        bus is its return, and what it did not carry out is asked again, as after it was away.
        Whether the device also reloads the responder when nothing was left undone is left open:
        a reload of the same file shows a client nothing new, so only while discovery is
        disabled is a start or reload ruled out.'''
        self.streamer_running = False
        if self.info == 'error':
            self.info = 'ok'
        self.touch_forbidden = not self.enabled
        if self.control_up:
            self.control_back()

    # Settings

    def notify(self, prop):
        value = self.enabled if prop == 'Enabled' else self.name
        self.signals += [(CONTROL_PATH, prop, value), (LEGACY_PATH, prop, value)]

    def set_enabled(self, on):
        '''Returns False when the change could not be stored: then nothing changes, neither the
        setting nor the responder, and no signal is sent.'''
        if on == self.enabled:
            return True
        if not self.store(on, self.name):
            return False
        self.enabled = on
        if on:
            self.start_responder()
        else:
            self.stop_responder()
        self.notify('Enabled')
        return True

    def set_name(self, name):
        '''@name as text; returns the refusing rule's message, 'not stored', or None.'''
        error = rule_error(name.encode())
        if error:
            return error
        if name == self.name:
            return None
        if not self.store(self.enabled, name):
            return 'not stored'
        self.name = name
        self.reload()
        self.notify('FriendlyName')
        return None

    def legacy_get(self, prop):
        if prop == 'Enabled':
            return self.enabled if self.staged_enabled is None else self.staged_enabled
        return self.name if self.staged_name is None else self.staged_name

    def sync(self):
        '''Applies the staging; a value that could not be stored stays staged. Returns whether
        everything was stored.'''
        staged_enabled, staged_name = self.staged_enabled, self.staged_name
        self.staged_enabled = self.staged_name = None
        ok = True
        if staged_enabled is False and not self.set_enabled(False):
            self.staged_enabled, ok = False, False
        if staged_name is not None and self.set_name(staged_name) is not None:
            self.staged_name, ok = staged_name, False
        if staged_enabled is True and not self.set_enabled(True):
            self.staged_enabled, ok = True, False
        return ok

    # A new life: the host loaded the plug-in again

    def new_life(self):
        self.staged_enabled = self.staged_name = None
        values = {}
        for line in (self.conf or b'').decode('utf-8', 'surrogateescape').split('\n'):
            key, sep, value = line.partition('=')
            if sep:
                values[key] = value
        self.enabled = values.get('Enabled', 'yes') == 'yes'
        stored = values.get('FriendlyName', '')
        # The fallback name stands in for a name that could not be generated: a later set-up
        # generates it again.
        if stored and stored != FALLBACK_NAME and rule_error(stored.encode('utf-8', 'surrogateescape')) is None:
            self.name = stored
        else:
            if stored and stored != FALLBACK_NAME:
                generated = FALLBACK_NAME
            elif self.info == 'ok':
                generated = f'{SHORT_NAME} - {SERIAL}'
            else:
                generated = FALLBACK_NAME
            changed = generated != stored
            self.name = generated
            if changed:
                self.store(self.enabled, generated)
        self.streamer_present = self.streamer_mode != 'absent'
        if self.streamer_present and self.streamer_mode != 'never':
            self.streamer_running = True
        self.category_known = self.info == 'ok'
        if self.enabled:
            self.start_responder()
        else:
            self.stop_responder()
