// The window shell's side of the bridge, served by the program itself.
export {Call, Events} from '/shell/runtime.js';
