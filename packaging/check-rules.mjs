// Runs the installed polkit rule the way polkitd would, with stand-ins for its objects, and checks that it
// lets an administrator's active local session start the privileged helper, and nothing else, without a prompt.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const [rulesPath, helper, actionId] = process.argv.slice(2);
const Result = { NOT_HANDLED: null, YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin" };
const rules = [];
vm.runInNewContext(readFileSync(rulesPath, "utf8"), { polkit: { Result, addRule: (f) => rules.push(f) } });
if (rules.length !== 1) throw new Error(`expected one rule, found ${rules.length}`);

const signIn = helper;
const action = (id, commandLine) => ({ id, lookup: (key) => (key === "command_line" ? commandLine : undefined) });
const subject = (groups, local = true, active = true) => ({ local, active, isInGroup: (g) => groups.includes(g) });

const cases = [
  ["administrator signs in", action(actionId, signIn), subject(["sudo"]), Result.YES],
  ["wheel counts as administrator", action(actionId, signIn), subject(["wheel"]), Result.YES],
  ["an ordinary user is asked", action(actionId, signIn), subject(["users"]), Result.NOT_HANDLED],
  ["a remote session is asked", action(actionId, signIn), subject(["sudo"], false), Result.NOT_HANDLED],
  ["an inactive session is asked", action(actionId, signIn), subject(["sudo"], true, false), Result.NOT_HANDLED],
  ["any argument asks", action(actionId, `${helper} --config /etc`), subject(["sudo"]), Result.NOT_HANDLED],
  ["extra arguments ask", action(actionId, `${signIn} --config /etc`), subject(["sudo"]), Result.NOT_HANDLED],
  ["another program asks", action(actionId, `/tmp/brindlemoor-helper`), subject(["sudo"]),
    Result.NOT_HANDLED],
  ["other actions are not touched", action("org.freedesktop.policykit.exec", signIn), subject(["sudo"]),
    Result.NOT_HANDLED],
];
let failed = 0;
for (const [name, a, s, expected] of cases) {
  const got = rules[0](a, s);
  if (got !== expected) {
    console.error(`rule: ${name}: expected ${expected}, got ${got}`);
    failed++;
  }
}
if (failed) process.exit(1);
console.log(`helper rule: ${cases.length} cases decided as intended`);
