// The kit's showcase for the browser tests: served by the shell host in test mode only.
import { mount } from 'svelte';
import '../../src/lib/design';
import Gallery from './Gallery.svelte';

const target = document.getElementById('gallery');
if (!target) throw new Error('gallery root missing');

export default mount(Gallery, { target });
