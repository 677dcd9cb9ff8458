export const MAC_RESOURCE_ROOT = '/Applications/Pellora Light.app/Contents/Resources';
export const WINDOWS_RESOURCE_ROOT = String.raw`C:\Program Files\Pellora Light\resources`;

const ROOT = MAC_RESOURCE_ROOT;
const WINROOT = WINDOWS_RESOURCE_ROOT;
const FENCE = '```';

function file(unixRelative) {
  const windows = unixRelative.replaceAll('/', '\\').replace(/\\pellora-hook$/, '\\pellora-hook.exe');
  return `${ROOT}/${unixRelative}\nOn Windows:\n${WINROOT}\\${windows}`;
}

function hookCommand(word) {
  return [
    `'${ROOT}/hooks/pellora-hook' ${word}`,
    'On Windows PowerShell, install the command as:',
    `"${WINROOT}\\hooks\\pellora-hook.exe" ${word}`,
    'Keep the hook executable path quoted because the app path contains spaces.',
  ].join('\n');
}

function testStep(route, event) {
  return (
    `curl -X POST http://127.0.0.1:3218/hooks/${route} ` +
    `-H 'content-type: application/json' -d '{"hook_event_name":"${event}"}'`
  );
}

function numbered(steps) {
  return steps.map((s, i) => `${i + 1}. ${s}`).join('\n');
}

function bullets(items) {
  return items.map((s) => `- ${s}`).join('\n');
}

const COMMON_SAFETY = [
  'Use the absolute installed resource path for this operating system in the local config.',
  'Quote hook executable paths in shell commands.',
  'Do not forward prompt text, command text, file contents, or edit diffs.',
];

function prompt({ title, label, request, requirements, safety }) {
  const body = [
    request,
    '',
    'Pellora Light app resource directory:',
    ROOT,
    'On Windows, use the installed app resource directory. In a standard install this is usually:',
    WINROOT,
    '',
    'Requirements:',
    numbered(requirements),
    '',
    'Safety rules:',
    bullets([...safety, ...COMMON_SAFETY]),
  ].join('\n');
  return `# ${title}\n\nCopy this prompt into ${label}.\n\n${FENCE}text\n${body}\n${FENCE}\n`;
}

const CONTROL = 'what http://127.0.0.1:3218/device/v1/control returns';

const CLAUDE_EVENTS = [
  'UserPromptSubmit',
  'Notification',
  'Stop',
  'StopFailure',
  'SessionEnd',
  'PermissionRequest',
  'PostToolUse with matcher `Bash`',
];

const CODEX_EVENTS = [
  'SessionStart with matcher `startup|resume|clear|compact`',
  'UserPromptSubmit',
  'PermissionRequest',
  'PreToolUse',
  'PostToolUse',
  'PreCompact with matcher `manual|auto`',
  'PostCompact with matcher `manual|auto`',
  'SubagentStart',
  'SubagentStop',
  'Stop',
];

const CURSOR_EVENTS = [
  'beforeSubmitPrompt',
  'afterAgentThought',
  'beforeShellExecution',
  'afterShellExecution',
  'beforeMCPExecution',
  'afterMCPExecution',
  'preToolUse',
  'postToolUse',
  'afterAgentResponse',
  'stop',
];

// The example files keep the default macOS path; the prompt's own command is the one to install.
const example = (what, relative) =>
  `Read the example ${what} (its commands name the default macOS app path; install them with the hook command given below):\n${file(relative)}`;

const events = (list) => `Install these hook events:\n${list.join('\n')}`;
const APPEND = 'If hooks already exist for the same events, keep them and append the Pellora Light hook. Delete nothing.';

export const INSTALL_PROMPTS = {
  'claude-code': prompt({
    title: 'Claude Code Hooks Install Prompt',
    label: 'Claude Code',
    request: "Please install Pellora Light's Claude Code hooks into my local Claude Code settings.",
    requirements: [
      'Read ~/.claude/settings.json.',
      example('hook settings', 'integrations/claude-code/settings.example.json'),
      `Find the hook forwarder:\n${file('hooks/pellora-hook')}`,
      'Merge the hooks of settings.example.json into ~/.claude/settings.json without overwriting my existing settings.',
      `Use this hook command:\n${hookCommand('claude-code')}`,
      events(CLAUDE_EVENTS),
      APPEND,
      `Test the local service:\n${testStep('claude-code', 'UserPromptSubmit')}`,
      `Report the settings file you modified, the hooks you added, and ${CONTROL}.`,
    ],
    safety: [
      'Do not overwrite unrelated Claude Code settings.',
      'Do not remove existing hook behavior.',
      'Append hooks instead of replacing hooks.',
    ],
  }),
  codex: prompt({
    title: 'Codex Hooks Install Prompt',
    label: 'Codex',
    request: "Please install Pellora Light's Codex hooks integration into my local Codex config.",
    requirements: [
      'Read ~/.codex/config.toml.',
      example('hook configuration', 'integrations/codex/hooks.example.json'),
      `Find the hook forwarder:\n${file('hooks/pellora-hook')}`,
      `Use this hook command:\n${hookCommand('codex')}`,
      events(CODEX_EVENTS),
      'SessionStart must be installed together with UserPromptSubmit: the local service uses it to suppress prompt events caused by startup or resume, while a real prompt still turns the light red during thinking.',
      APPEND,
      [
        'Install notify as a completion fallback. If the config already has a notify command, preserve it: make the forwarder with codex-notify the first notify command and put the existing command after --chain, for example:',
        `notify = ["${ROOT}/hooks/pellora-hook", "codex-notify", "--chain", "/PATH/TO/EXISTING_NOTIFY_COMMAND", "arg1"]`,
        'On Windows PowerShell, use:',
        `"${WINROOT}\\hooks\\pellora-hook.exe" codex-notify`,
        'Do not install it in the reverse order: a manual interrupt or cancel can end a Codex turn without the Stop hook, so the notify payload must reach Pellora Light directly to turn the light green.',
      ].join('\n'),
      `Test the local service:\n${testStep('codex', 'UserPromptSubmit')}`,
      `Report the config file you modified, the hooks you added, whether notify was installed or chained, and ${CONTROL}.`,
    ],
    safety: ['Do not overwrite unrelated Codex settings.', 'Do not remove existing hook or notify behavior.'],
  }),
  'cursor-ide': prompt({
    title: 'Cursor IDE Hooks Install Prompt',
    label: 'Cursor IDE',
    request:
      "Please install this project's Cursor IDE hooks integration into my local Cursor user hook configuration.",
    requirements: [
      example('hook configuration', 'integrations/cursor/hooks.example.json'),
      `Find the hook forwarder:\n${file('hooks/pellora-hook')}`,
      'Install the hooks in ~/.cursor/hooks.json, not in ~/.claude/settings.json. Cursor can show Claude user settings as a compatibility source, but the Cursor forwarder needs real Cursor user hooks.',
      `Use this hook command:\n${hookCommand('cursor')}`,
      events(CURSOR_EVENTS),
      APPEND,
      'Do not add yellow (waiting) behavior. Cursor hooks only serve Red: working and Green: completed.',
      `Test the local service:\n${testStep('cursor-ide', 'beforeSubmitPrompt')}`,
      `Report the hook config file you modified, the hooks you added, and ${CONTROL}.`,
    ],
    safety: ['Do not overwrite unrelated Cursor settings.', 'Do not remove existing hook behavior.'],
  }),
};

export function resourceRoot(report) {
  const hookPath = report?.hookPath;
  if (!hookPath) return null;
  const slashed = hookPath.replaceAll('\\', '/');
  let at = slashed.indexOf('/hooks/');
  if (at < 0) at = slashed.indexOf('/integrations/');
  if (at < 0) return null;
  const root = hookPath.slice(0, at);
  return root === '' ? null : root;
}

export function personalisedPrompt(agent, report) {
  const root = resourceRoot(report);
  if (!root) return agent.prompt;
  return agent.prompt.replaceAll(MAC_RESOURCE_ROOT, root).replaceAll(WINDOWS_RESOURCE_ROOT, root);
}
