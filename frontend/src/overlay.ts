import { mount } from 'svelte';
import './lib/design';
import OverlayApp from './lib/overlay/OverlayApp.svelte';

const target = document.getElementById('overlay-root');
if (!target) throw new Error('overlay root missing');

export default mount(OverlayApp, { target });
