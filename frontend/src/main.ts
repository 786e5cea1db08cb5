import { mount } from 'svelte';
import './lib/design';
import './main.css';
import App from './App.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('#app root missing');

export default mount(App, { target });
